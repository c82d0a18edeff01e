-- The start-up every headless neovim (0.7) client of these tests shares:
-- records, one a line "kind json", to $LSP_RESULT; starts `torvy lsp-proxy`
-- in $LSP_REPO with start_client; stops it and quits. vim.json, not
-- vim.fn: on_exit runs in a loop callback, where Vimscript functions are
-- not allowed. Load with dofile from the script's own directory.
local M = {}

M.root = os.getenv("LSP_REPO")
local result = assert(io.open(os.getenv("LSP_RESULT"), "w"))

function M.record(kind, value)
  result:write(kind .. " " .. vim.json.encode(value) .. "\n")
  result:flush()
end

function M.wait(limit, predicate)
  return vim.wait(limit, predicate, 50)
end

-- Starts the proxy. `options`: cmd (default: $TORVY_BINARY lsp-proxy),
-- init_options (default: version and client type "neovim"), handlers, and
-- on_init, called after the client counts as initialized. Returns a session
-- whose `initialized` and `exited` flags the callbacks set; "exit" is
-- recorded with the proxy's code and signal.
function M.start(options)
  options = options or {}
  local session = { initialized = false, exited = false }
  session.client_id = vim.lsp.start_client({
    name = "torvy",
    cmd = options.cmd or { os.getenv("TORVY_BINARY"), "lsp-proxy" },
    cmd_cwd = M.root,
    root_dir = M.root,
    init_options = options.init_options or { version = "3.2.0", clientType = "neovim" },
    handlers = options.handlers,
    on_init = function(client, answer)
      session.initialized = true
      if options.on_init then options.on_init(client, answer) end
    end,
    on_exit = function(code, signal)
      session.exited = true
      M.record("exit", { code = code, signal = signal })
    end,
  })
  return session
end

function M.wait_initialized(session)
  return M.wait(60000, function() return session.initialized end)
end

-- Stops the proxy and waits for it to end.
function M.stop(session)
  vim.lsp.stop_client(session.client_id)
  M.wait(60000, function() return session.exited end)
end

-- Closes the records and quits neovim.
function M.finish()
  result:close()
  vim.cmd("qa!")
end

function M.buffer_text(buf)
  return table.concat(vim.api.nvim_buf_get_lines(buf, 0, -1, true), "\n") .. "\n"
end

return M
