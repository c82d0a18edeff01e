-- Headless neovim (0.7) edits a shell script under `torvy lsp-proxy`: opens
-- $LSP_FILE, waits for a diagnostic on it, writes $LSP_FIXED into the buffer,
-- saves, and waits until the diagnostics of the file are empty. Records, one
-- a line in $LSP_RESULT: every publishDiagnostics for the file, progress
-- notifications and failure reports, and how it ended.
local result = assert(io.open(os.getenv("LSP_RESULT"), "w"))
local function record(kind, value)
  result:write(kind .. " " .. vim.json.encode(value) .. "\n")
  result:flush()
end

local root = os.getenv("LSP_REPO")
local path = root .. "/" .. os.getenv("LSP_FILE")
local uri = vim.uri_from_fname(path)
local initialized = false
local exited = false
local latest = nil

local client_id = vim.lsp.start_client({
  name = "torvy",
  cmd = { os.getenv("TORVY_BINARY"), "lsp-proxy" },
  cmd_cwd = root,
  root_dir = root,
  init_options = {
    version = "3.2.0",
    clientType = os.getenv("LSP_CLIENT_TYPE") or "neovim",
  },
  handlers = {
    ["textDocument/publishDiagnostics"] = function(_, params)
      if params.uri == uri then
        latest = params.diagnostics
        record("diagnostics", params)
      end
    end,
    ["$/progress"] = function(_, params) record("progress", params) end,
    ["$torvy/progress"] = function(_, params) record("torvy-progress", params) end,
    ["$torvy/publishFailures"] = function(_, params) record("failures", params) end,
  },
  on_init = function() initialized = true end,
  on_exit = function(code, signal)
    exited = true
    record("exit", { code = code, signal = signal })
  end,
})

local function wait(limit, predicate)
  return vim.wait(limit, predicate, 50)
end

if wait(60000, function() return initialized end) then
  vim.cmd("edit " .. vim.fn.fnameescape(path))
  local buf = vim.api.nvim_get_current_buf()
  vim.lsp.buf_attach_client(buf, client_id)
  local found = wait(120000, function() return latest ~= nil and #latest > 0 end)
  record("found", found)
  if found then
    local fixed = vim.split(os.getenv("LSP_FIXED"), "\n", { plain = true })
    if fixed[#fixed] == "" then table.remove(fixed) end
    vim.api.nvim_buf_set_lines(buf, 0, -1, false, fixed)
    vim.cmd("write")
    record("cleared", wait(120000, function() return latest ~= nil and #latest == 0 end))
  end
  vim.lsp.stop_client(client_id)
  wait(60000, function() return exited end)
end
result:close()
vim.cmd("qa!")
