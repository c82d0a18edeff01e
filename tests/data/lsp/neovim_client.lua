-- Drives `torvy lsp-proxy` from headless neovim (0.7: start_client and
-- buf_attach_client): initialize, a file change reported by the daemon,
-- then shutdown and exit. Writes what it saw, one record a line, to
-- $LSP_RESULT and quits. vim.json, not vim.fn: on_exit runs in a loop
-- callback, where Vimscript functions are not allowed.
local result = assert(io.open(os.getenv("LSP_RESULT"), "w"))
local function record(kind, value)
  result:write(kind .. " " .. vim.json.encode(value) .. "\n")
  result:flush()
end

local root = os.getenv("LSP_REPO")
local initialized = false
local watched = false
local exited = false

local client_id = vim.lsp.start_client({
  name = "torvy",
  cmd = { os.getenv("TORVY_BINARY"), "lsp-proxy" },
  cmd_cwd = root,
  root_dir = root,
  init_options = {
    version = "3.2.0",
    clientType = "neovim",
    clientDescription = "headless test",
    clientVersion = "0.7",
  },
  handlers = {
    ["$torvy/publishFileWatcherEvent"] = function(_, params)
      for _, path in ipairs(params.modified) do
        if path == "edited.txt" then
          watched = true
          record("watch", params)
        end
      end
    end,
  },
  on_init = function(client, answer)
    initialized = true
    record("init", answer)
  end,
  on_exit = function(code, signal)
    exited = true
    record("exit", { code = code, signal = signal })
  end,
})
record("client", client_id ~= nil)

if vim.wait(60000, function() return initialized end, 50) then
  local buf = vim.api.nvim_create_buf(true, false)
  vim.api.nvim_buf_set_name(buf, root .. "/README.md")
  record("attached", vim.lsp.buf_attach_client(buf, client_id))
  -- The watch starts with the proxy's threads: write until it is seen.
  for attempt = 1, 60 do
    local file = assert(io.open(root .. "/edited.txt", "w"))
    file:write(tostring(attempt))
    file:close()
    if vim.wait(1000, function() return watched end, 50) then break end
  end
  vim.lsp.stop_client(client_id)
  vim.wait(60000, function() return exited end, 50)
end
result:close()
vim.cmd("qa!")
