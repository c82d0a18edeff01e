// A small socket.io client: Engine.IO protocol 4 over the WebSocket
// transport only (ws:// and wss://), events on the default namespace, no
// acknowledgements and no reconnection. Everything runs on one network
// thread of the client's own; listeners and event handlers run there, and
// an exception they throw is logged and dropped.
//
//   socketio::Client client;
//   client.On("COMMAND_INPUT", [](const socketio::Event& e) { ... });
//   client.Connect("ws://127.0.0.1:8080/relay/", {{"org", "o"}}, {});
//   client.EmitBinary("COMMAND_OUTPUT", bytes);
//   client.SyncClose();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace torvy::base::socketio {

// One argument of an event as it arrived.
struct Argument {
  enum class Kind { kText, kBinary, kOther };
  Kind kind = Kind::kOther;
  // The text, the attachment's bytes, or the JSON of any other value.
  std::string data;
};

struct Event {
  std::string name;
  std::vector<Argument> arguments;
};

// The bytes of the event's first argument when it is a binary attachment,
// else null.
const std::string* BinaryArgument(const Event& event);

class Client {
 public:
  using EventHandler = std::function<void(const Event&)>;
  using Listener = std::function<void()>;
  using NamespaceListener = std::function<void(const std::string& nsp)>;

  Client();
  // Closes the connection and waits for the network thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Listeners and handlers may be set at any time, from any thread; one set
  // later replaces the earlier one.
  // The Engine.IO connection opened.
  void SetOpenListener(Listener listener);
  // The connection ended after it had opened.
  void SetCloseListener(Listener listener);
  // The connection could not be made, or the server refused the namespace.
  void SetFailListener(Listener listener);
  void SetSocketOpenListener(NamespaceListener listener);
  void SetSocketCloseListener(NamespaceListener listener);
  // Runs `handler` for every event named `name` on the default namespace.
  // The name "disconnect" also fires when the server drops the namespace.
  void On(const std::string& name, EventHandler handler);

  // Starts connecting to `url` (ws:// or wss://; its path is the Engine.IO
  // path) with `query` appended, percent-encoded, after the protocol's own
  // parameters, and `headers` added to the WebSocket handshake. TLS always
  // verifies the peer's chain against the trust store and its host name.
  // Returns at once; failure reaches the fail listener. Call at most once.
  void Connect(const std::string& url,
               const std::map<std::string, std::string>& query,
               const std::map<std::string, std::string>& headers);
  // Emits `name` with `payload` as its single binary attachment. Events
  // emitted before the namespace is open wait for it. Any thread.
  void EmitBinary(const std::string& name, std::string payload);
  // Emits `name` with one text argument. Any thread.
  void EmitText(const std::string& name, std::string text);
  // Whether the connection is open (the namespace may still be joining).
  bool Opened() const;
  // Whether a connection attempt has come to its end: it failed, or the
  // connection closed.
  bool Ended() const;
  // Leaves the namespace, closes the connection and waits for the network
  // thread to finish. Idempotent; must not be called from a handler.
  void SyncClose();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The URL's query text for `query`: "&name=value" per entry, each value
// percent-encoded with letters, digits and "-._~" kept.
std::string EncodeQuery(const std::map<std::string, std::string>& query);

}  // namespace torvy::base::socketio
