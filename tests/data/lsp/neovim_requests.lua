-- Formats $LSP_REPO/main.c through `torvy lsp-proxy` from headless neovim
-- (0.7) and asks for the code actions of $LSP_REPO/todo.notes, then shuts
-- the proxy down. Writes one record a line to $LSP_RESULT: "formatted" with
-- the buffer after formatting, "actions" with the titles, "exit" at the end.
local result = assert(io.open(os.getenv("LSP_RESULT"), "w"))
local function record(kind, value)
  result:write(kind .. " " .. vim.json.encode(value) .. "\n")
  result:flush()
end

local root = os.getenv("LSP_REPO")
local initialized = false
local exited = false

local client_id = vim.lsp.start_client({
  name = "torvy",
  cmd = { os.getenv("TORVY_BINARY"), "lsp-proxy" },
  cmd_cwd = root,
  root_dir = root,
  init_options = { version = "3.2.0", clientType = "neovim" },
  on_init = function() initialized = true end,
  on_exit = function(code, signal)
    exited = true
    record("exit", { code = code, signal = signal })
  end,
})

if vim.wait(60000, function() return initialized end, 50) then
  vim.cmd("edit " .. root .. "/main.c")
  local c_buffer = vim.api.nvim_get_current_buf()
  assert(vim.lsp.buf_attach_client(c_buffer, client_id))
  vim.lsp.buf.formatting_sync(nil, 120000)
  record("formatted", table.concat(
    vim.api.nvim_buf_get_lines(c_buffer, 0, -1, true), "\n") .. "\n")

  vim.cmd("edit " .. root .. "/todo.notes")
  local notes = vim.api.nvim_get_current_buf()
  assert(vim.lsp.buf_attach_client(notes, client_id))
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
  vim.lsp.stop_client(client_id)
  vim.wait(60000, function() return exited end, 50)
end
result:close()
vim.cmd("qa!")
