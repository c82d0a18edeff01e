-- Headless neovim (0.7) edits a shell script under `torvy lsp-proxy`: opens
-- $LSP_FILE, waits for the first lint round to end, writes $LSP_BAD into the
-- buffer and saves, waits for a diagnostic on it, writes $LSP_FIXED and
-- saves, and waits for the round after that save to end. Records, one a
-- line in $LSP_RESULT: every publishDiagnostics for the file, progress
-- notifications and failure reports, what it waited for, and how it ended.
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
local idle = false
local linting = false

local function progress(kind, params)
  idle = params.status == "idle"
  if params.status == "linting" then linting = true end
  record(kind, params)
end

local client_id = vim.lsp.start_client({
  name = "torvy",
  cmd = { os.getenv("TORVY_BINARY"), "lsp-proxy", "--log-level", "debug" },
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
    ["$/progress"] = function(_, params) progress("progress", params) end,
    ["$torvy/progress"] = function(_, params) progress("torvy-progress", params) end,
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

local function save(buf, text)
  local lines = vim.split(text, "\n", { plain = true })
  if lines[#lines] == "" then table.remove(lines) end
  vim.api.nvim_buf_set_lines(buf, 0, -1, false, lines)
  linting = false
  idle = false
  vim.cmd("write")
end

if wait(60000, function() return initialized end) then
  vim.cmd("edit " .. vim.fn.fnameescape(path))
  local buf = vim.api.nvim_get_current_buf()
  vim.lsp.buf_attach_client(buf, client_id)
  record("first-round", wait(120000, function() return idle end))
  save(buf, os.getenv("LSP_BAD"))
  local found = wait(120000, function() return latest ~= nil and #latest > 0 end)
  record("found", found)
  if found then
    wait(60000, function() return idle end)
    save(buf, os.getenv("LSP_FIXED"))
    -- The round of this save ends; its results must not bring it back.
    record("cleared", wait(120000, function()
      return linting and idle and latest ~= nil and #latest == 0
    end))
  end
  vim.lsp.stop_client(client_id)
  wait(60000, function() return exited end)
end
result:close()
vim.cmd("qa!")
