-- Formats $LSP_REPO/main.c through `torvy lsp-proxy` from headless neovim
-- (0.7) and asks for the code actions of $LSP_REPO/todo.notes, then shuts
-- the proxy down. Writes one record a line to $LSP_RESULT: "formatted" with
-- the buffer after formatting, "actions" with the titles, "exit" at the end.
local common = dofile(vim.fn.fnamemodify(debug.getinfo(1, "S").source:sub(2), ":h")
  .. "/common.lua")
local record = common.record
local root = common.root

local session = common.start()

if common.wait_initialized(session) then
  vim.cmd("edit " .. root .. "/main.c")
  local c_buffer = vim.api.nvim_get_current_buf()
  assert(vim.lsp.buf_attach_client(c_buffer, session.client_id))
  vim.lsp.buf.formatting_sync(nil, 120000)
  record("formatted", common.buffer_text(c_buffer))

  vim.cmd("edit " .. root .. "/todo.notes")
  local notes = vim.api.nvim_get_current_buf()
  assert(vim.lsp.buf_attach_client(notes, session.client_id))
  local answers = vim.lsp.buf_request_sync(notes, "textDocument/codeAction", {
    textDocument = { uri = vim.uri_from_bufnr(notes) },
    range = { start = { line = 0, character = 0 }, ["end"] = { line = 0, character = 0 } },
    context = { diagnostics = {} },
  }, 120000)
  local titles = {}
  for _, answer in pairs(answers or {}) do
    for _, action in ipairs(answer.result or {}) do
      table.insert(titles, action.title)
    end
  end
  record("actions", titles)
  common.stop(session)
end
common.finish()
