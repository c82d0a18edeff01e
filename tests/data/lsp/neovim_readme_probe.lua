-- Run after the README's neovim set-up has opened a file: waits until the
-- buffer's torvy client is initialized, writes $LSP_BAD into the buffer and
-- saves it, waits for neovim's own diagnostics of it and for the lint
-- round's progress to end, formats the buffer through the client, records
-- what neovim showed and kept (its messages included), stops the client and
-- quits. No handler of its own: the set-up is tested as a user has it.
local common = dofile(vim.fn.fnamemodify(debug.getinfo(1, "S").source:sub(2), ":h")
  .. "/common.lua")
local record = common.record
local wait = common.wait

local function torvy_client()
  for _, client in pairs(vim.lsp.buf_get_clients(0)) do
    if client.name == "torvy" then return client end
  end
  return nil
end

local function messages()
  return vim.api.nvim_exec("messages", true)
end

local function shown_error()
  return messages():find("Error", 1, true) ~= nil or vim.v.errmsg ~= ""
end

local ready = wait(60000, function()
  local client = torvy_client()
  return client ~= nil and client.initialized == true
end)
record("initialized", ready)
local client = torvy_client()
if client then
  record("client", { root = client.config.root_dir })
  local buf = vim.api.nvim_get_current_buf()
  local ended = false
  vim.api.nvim_create_autocmd("User", {
    pattern = "LspProgressUpdate",
    callback = function()
      for _, entry in pairs(client.messages.progress) do
        if entry.title == "Torvy" and entry.done then ended = true end
      end
    end,
  })
  local lines = vim.split(os.getenv("LSP_BAD"), "\n", { plain = true })
  if lines[#lines] == "" then table.remove(lines) end
  vim.api.nvim_buf_set_lines(buf, 0, -1, false, lines)
  vim.cmd("write")
  wait(120000, function() return #vim.diagnostic.get(buf) > 0 or shown_error() end)
  local shown = {}
  for _, diagnostic in ipairs(vim.diagnostic.get(buf)) do
    table.insert(shown, { source = diagnostic.source, code = diagnostic.code,
                          lnum = diagnostic.lnum })
  end
  record("diagnostics", shown)
  -- An error of the progress handling shows at the round's first report.
  record("ended", wait(120000, function() return ended or shown_error() end))
  vim.lsp.buf.formatting_sync(nil, 60000)
  record("formatted", common.buffer_text(buf))
  record("messages", messages())
  record("errmsg", vim.v.errmsg)
  vim.lsp.stop_client(client.id)
  wait(60000, function() return client.is_stopped() end)
  record("stopped", client.is_stopped())
end
common.finish()
