-- Headless neovim (0.7) asks `torvy lsp-proxy` for code actions at a real
-- finding and applies them: opens $LSP_FILE, waits for the first lint round,
-- writes $LSP_TEXT into the buffer and saves, waits for a diagnostic of
-- source $LSP_SOURCE (and code $LSP_CODE when set) and the round's end, then
-- asks for the code actions at that diagnostic's range, or at the empty
-- range "line,character" of $LSP_AT. Each title of the JSON list $LSP_APPLY
-- is applied to the buffer in turn, the buffer recorded, and the saved text
-- put back; with $LSP_SAVE_APPLIED set, each result is saved first and the
-- file's diagnostics once that round ends are recorded. Records:
-- "diagnostics" (the file's last list), "actions", "applied" {title, text},
-- "saved" {title, diagnostics}, "exit".
local common = dofile(vim.fn.fnamemodify(debug.getinfo(1, "S").source:sub(2), ":h")
  .. "/common.lua")
local record = common.record
local wait = common.wait

local path = common.root .. "/" .. os.getenv("LSP_FILE")
local uri = vim.uri_from_fname(path)
local source = os.getenv("LSP_SOURCE")
local code = os.getenv("LSP_CODE") or ""
local latest = {}
local idle = false

local function wanted(diagnostic)
  return diagnostic.source == source and (code == "" or diagnostic.code == code)
end

local function find()
  for _, diagnostic in ipairs(latest) do
    if wanted(diagnostic) then return diagnostic end
  end
  return nil
end

local session = common.start({
  cmd = { os.getenv("TORVY_BINARY"), "lsp-proxy", "--log-level", "debug" },
  -- Untyped: Torvy's own progress status tells when a round is idle.
  init_options = { version = "3.2.0" },
  handlers = {
    ["textDocument/publishDiagnostics"] = function(_, params)
      if params.uri == uri then latest = params.diagnostics end
    end,
    ["$/progress"] = function(_, params) idle = params.status == "idle" end,
  },
})

if common.wait_initialized(session) then
  vim.cmd("edit " .. vim.fn.fnameescape(path))
  local buf = vim.api.nvim_get_current_buf()
  vim.lsp.buf_attach_client(buf, session.client_id)
  wait(120000, function() return idle end)

  local lines = vim.split(os.getenv("LSP_TEXT"), "\n", { plain = true })
  if lines[#lines] == "" then table.remove(lines) end
  vim.api.nvim_buf_set_lines(buf, 0, -1, false, lines)
  idle = false
  vim.cmd("write")
  local found = wait(120000, function() return find() ~= nil end)
  wait(120000, function() return idle end)
  record("diagnostics", latest)

  if found then
    local diagnostic = find()
    local range = diagnostic.range
    local in_context = { diagnostic }
    local at = os.getenv("LSP_AT")
    if at then
      local line, character = at:match("^(%d+),(%d+)$")
      local position = { line = tonumber(line), character = tonumber(character) }
      range = { start = position, ["end"] = position }
      in_context = {}
    end
    local answers = vim.lsp.buf_request_sync(buf, "textDocument/codeAction", {
      textDocument = { uri = uri },
      range = range,
      context = { diagnostics = in_context },
    }, 120000)
    local actions = {}
    for _, answer in pairs(answers or {}) do
      for _, action in ipairs(answer.result or {}) do table.insert(actions, action) end
    end
    record("actions", actions)

    local client = vim.lsp.get_client_by_id(session.client_id)
    for _, title in ipairs(vim.json.decode(os.getenv("LSP_APPLY") or "[]")) do
      for _, action in ipairs(actions) do
        if action.title == title and action.edit then
          vim.lsp.util.apply_workspace_edit(action.edit, client.offset_encoding)
          record("applied", { title = title, text = common.buffer_text(buf) })
          if os.getenv("LSP_SAVE_APPLIED") then
            idle = false
            vim.cmd("write")
            wait(120000, function() return idle and find() == nil end)
            record("saved", { title = title, diagnostics = latest })
          end
          vim.api.nvim_buf_set_lines(buf, 0, -1, false, lines)
        end
      end
    end
  end
  common.stop(session)
end
common.finish()
