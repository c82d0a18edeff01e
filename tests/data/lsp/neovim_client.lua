-- Drives `torvy lsp-proxy` from headless neovim (0.7: start_client and
-- buf_attach_client): initialize, a file change reported by the daemon,
-- then shutdown and exit. Writes what it saw, one record a line, to
-- $LSP_RESULT and quits.
local common = dofile(vim.fn.fnamemodify(debug.getinfo(1, "S").source:sub(2), ":h")
  .. "/common.lua")
local record = common.record
local root = common.root
local watched = false

local session = common.start({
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
  on_init = function(_, answer) record("init", answer) end,
})
record("client", session.client_id ~= nil)

if common.wait_initialized(session) then
  local buf = vim.api.nvim_create_buf(true, false)
  vim.api.nvim_buf_set_name(buf, root .. "/README.md")
  record("attached", vim.lsp.buf_attach_client(buf, session.client_id))
  -- The watch starts with the proxy's threads: write until it is seen.
  for attempt = 1, 60 do
    local file = assert(io.open(root .. "/edited.txt", "w"))
    file:write(tostring(attempt))
    file:close()
    if vim.wait(1000, function() return watched end, 50) then break end
  end
  common.stop(session)
end
common.finish()
