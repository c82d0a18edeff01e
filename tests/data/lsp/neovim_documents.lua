-- Edits a document in headless neovim (0.7) with `torvy lsp-proxy` behind
-- the relay in $LSP_RELAY: opens $LSP_REPO/doc.txt, changes it in steps
-- (several changes per notification, lines outside the basic plane, lines
-- joined and split), saves, undoes, and closes it. Writes one record a
-- line to $LSP_RESULT: "text" with the changed tick and the buffer after
-- every change, "diagnostics" for each publishDiagnostics, "exit" at the
-- end.
local common = dofile(vim.fn.fnamemodify(debug.getinfo(1, "S").source:sub(2), ":h")
  .. "/common.lua")
local record = common.record
local root = common.root
local buffer_text = common.buffer_text

local session = common.start({
  cmd = { "python3", os.getenv("LSP_RELAY"), os.getenv("TORVY_BINARY"), "lsp-proxy" },
  handlers = {
    ["textDocument/publishDiagnostics"] = function(_, params)
      record("diagnostics", params)
    end,
  },
})

if common.wait_initialized(session) then
  vim.cmd("edit " .. root .. "/doc.txt")
  local buf = vim.api.nvim_get_current_buf()
  assert(vim.lsp.buf_attach_client(buf, session.client_id))
  -- The buffer after every change neovim reports, undo's steps included;
  -- the client names its changes by the same tick.
  vim.api.nvim_buf_attach(buf, false, {
    on_lines = function(_, _, tick)
      record("text", { tick = tick, text = buffer_text(buf) })
    end,
  })
  local function step(...)
    for _, edit in ipairs({ ... }) do edit() end
    -- Longer than the client's debounce, so steps do not mix.
    vim.wait(400)
  end
  local emoji = "\u{1F600}"
  -- Typing on the first line.
  step(function() vim.api.nvim_buf_set_text(buf, 0, 5, 0, 5, { " typed" }) end)
  -- Behind the character outside the basic plane on the third line.
  step(function() vim.api.nvim_buf_set_text(buf, 2, 11, 2, 11, { "\u{2192} " }) end)
  -- Several changes in one notification: a line added, a deletion, a join.
  step(function()
    vim.api.nvim_buf_set_lines(buf, 1, 1, true, { "new " .. emoji .. emoji .. " line" })
  end, function()
    vim.api.nvim_buf_set_text(buf, 0, 0, 0, 6, {})
  end, function()
    vim.api.nvim_buf_set_text(buf, 1, 12, 2, 3, {})
  end)
  -- A line split behind a two-byte character.
  step(function() vim.api.nvim_buf_set_text(buf, 1, 18, 1, 18, { "", "  " }) end)
  step(function() vim.cmd("write") end)
  step(function() vim.api.nvim_buf_set_lines(buf, -1, -1, true, { "tail " .. emoji }) end)
  step(function() vim.cmd("normal! u") end)
  step(function() vim.api.nvim_buf_set_lines(buf, 0, -1, true, { "all new" }) end)
  vim.cmd("bwipeout!")
  vim.wait(1000)
  common.stop(session)
end
common.finish()
