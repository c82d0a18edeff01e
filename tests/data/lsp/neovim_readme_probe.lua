-- Run after the README's neovim set-up has opened a file: waits until the
-- buffer's torvy client is initialized, records it, stops it and quits.
local common = dofile(vim.fn.fnamemodify(debug.getinfo(1, "S").source:sub(2), ":h")
  .. "/common.lua")

local function torvy_client()
  for _, client in pairs(vim.lsp.buf_get_clients(0)) do
    if client.name == "torvy" then return client end
  end
  return nil
end

local ready = common.wait(60000, function()
  local client = torvy_client()
  return client ~= nil and client.initialized == true
end)
common.record("initialized", ready)
local client = torvy_client()
if client then
  common.record("client", { root = client.config.root_dir })
  vim.lsp.stop_client(client.id)
  common.wait(60000, function() return client.is_stopped() end)
  common.record("stopped", client.is_stopped())
end
common.finish()
