-- Headless neovim (0.7) with its own progress handling lints a shell
-- script under `torvy lsp-proxy`: opens $LSP_FILE, writes $LSP_BAD into it
-- and saves, and waits for its diagnostic and for a progress that ended.
-- Records the progress neovim kept per token ("progress", once done) and
-- the last error message neovim showed ("errmsg").
local common = dofile(vim.fn.fnamemodify(debug.getinfo(1, "S").source:sub(2), ":h")
  .. "/common.lua")
local record = common.record
local wait = common.wait

local path = common.root .. "/" .. os.getenv("LSP_FILE")
local uri = vim.uri_from_fname(path)
local found = false

local session = common.start({
  handlers = {
    ["textDocument/publishDiagnostics"] = function(_, params)
      if params.uri == uri and #params.diagnostics > 0 then found = true end
    end,
  },
})

local seen = {}
local ended = false
vim.api.nvim_create_autocmd("User", {
  pattern = "LspProgressUpdate",
  callback = function()
    local client = vim.lsp.get_client_by_id(session.client_id)
    if not client then return end
    for token, entry in pairs(client.messages.progress) do
      if entry.title then
        seen[tostring(token)] = { title = entry.title, done = entry.done == true }
        if entry.done then ended = true end
      end
    end
  end,
})

if common.wait_initialized(session) then
  vim.cmd("edit " .. vim.fn.fnameescape(path))
  local buf = vim.api.nvim_get_current_buf()
  vim.lsp.buf_attach_client(buf, session.client_id)
  local lines = vim.split(os.getenv("LSP_BAD"), "\n", { plain = true })
  if lines[#lines] == "" then table.remove(lines) end
  vim.api.nvim_buf_set_lines(buf, 0, -1, false, lines)
  vim.cmd("write")
  record("found", wait(120000, function() return found end))
  record("ended", wait(120000, function() return ended end))
  record("progress", seen)
  record("errmsg", vim.v.errmsg)
  common.stop(session)
end
common.finish()
