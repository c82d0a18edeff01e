-- Headless neovim (0.7) edits a shell script under `torvy lsp-proxy`: opens
-- $LSP_FILE, waits for the first lint round to end, writes $LSP_BAD into the
-- buffer and saves, waits for a diagnostic on it, writes $LSP_FIXED and
-- saves, and waits for the round after that save to end. Records, one a
-- line in $LSP_RESULT: every publishDiagnostics for the file, progress
-- notifications and failure reports, what it waited for, and how it ended.
local common = dofile(vim.fn.fnamemodify(debug.getinfo(1, "S").source:sub(2), ":h")
  .. "/common.lua")
local record = common.record
local wait = common.wait

local path = common.root .. "/" .. os.getenv("LSP_FILE")
local uri = vim.uri_from_fname(path)
local latest = nil
local idle = false
local linting = false

local function progress(kind, params)
  idle = params.status == "idle"
  if params.status == "linting" then linting = true end
  record(kind, params)
end

local session = common.start({
  cmd = { os.getenv("TORVY_BINARY"), "lsp-proxy", "--log-level", "debug" },
  init_options = {
    version = "3.2.0",
    -- Empty: an untyped client, which gets Torvy's own progress status.
    clientType = os.getenv("LSP_CLIENT_TYPE") ~= "" and os.getenv("LSP_CLIENT_TYPE") or nil,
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
})

local function save(buf, text)
  local lines = vim.split(text, "\n", { plain = true })
  if lines[#lines] == "" then table.remove(lines) end
  vim.api.nvim_buf_set_lines(buf, 0, -1, false, lines)
  linting = false
  idle = false
  vim.cmd("write")
end

if common.wait_initialized(session) then
  vim.cmd("edit " .. vim.fn.fnameescape(path))
  local buf = vim.api.nvim_get_current_buf()
  vim.lsp.buf_attach_client(buf, session.client_id)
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
  common.stop(session)
end
common.finish()
