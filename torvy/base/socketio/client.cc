/*
 * Speaks the Socket.IO protocol, carried in Engine.IO version 4 packets, over one plain or TLS
 * WebSocket. Client forwards to Impl, whose Connect starts a single network thread; there Run
 * opens the transport and reads until an exception ends the connection. Text messages pass from
 * the Engine.IO layer to the Socket.IO layer and on to the registered handlers, with binary
 * messages joined to the event that announced them. In the other direction, Emit queues frames
 * under a mutex and WriteLoop sends them in order, holding events back until the server has opened
 * the namespace. SyncClose requests an orderly close and joins the thread.
 */
#include "torvy/base/socketio/client.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "torvy/base/net/tls.h"

namespace torvy::base::socketio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Json = nlohmann::json;

namespace {

// What ParseUrl yields: host and port are never empty, an IPv6 host has lost its brackets, and
// path starts with a slash.
struct Url {
  bool secure = false;
  std::string host;
  std::string port;
  std::string path;
};

// ws://host[:port]/path or wss://..., IPv6 hosts in brackets.
Url ParseUrl(const std::string& text) {
  Url url;
  std::string rest;
  if (text.starts_with("ws://")) {
    rest = text.substr(5);
  } else if (text.starts_with("wss://")) {
    url.secure = true;
    rest = text.substr(6);
  } else {
    throw std::invalid_argument("not a ws:// or wss:// URL: " + text);
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  url.path = slash == std::string::npos ? "/" : rest.substr(slash);
  // Brackets are looked at first because an IPv6 address contains colons itself; the other branch
  // would cut it at the first one.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      throw std::invalid_argument("bad host in URL: " + text);
    }
    url.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      url.port = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) url.port = authority.substr(colon + 1);
  }
  if (url.host.empty()) throw std::invalid_argument("no host in URL: " + text);
  if (url.port.empty()) url.port = url.secure ? "443" : "80";
  return url;
}

// Placeholder of a binary attachment inside an event's JSON.
std::optional<size_t> PlaceholderIndex(const Json& value) {
  // The order matters: reading a missing key of a const object with [] is undefined, so each
  // contains() comes before its access. {"_placeholder":true,"num":0} gives 0; a negative or
  // fractional num gives nothing.
  if (!value.is_object() || !value.contains("_placeholder") ||
      value["_placeholder"] != true || !value.contains("num") ||
      !value["num"].is_number_unsigned()) {
    return std::nullopt;
  }
  return value["num"].get<size_t>();
}

}  // namespace

// Starts each pair with '&', so the result can follow a query that already has parameters: {"a":
// "x y"} becomes "&a=x%20y", and an empty map adds nothing. Only the values are escaped; names are
// copied as they stand.
std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    out += '&';
    out += name;
    out += '=';
    // The bytes are taken as unsigned because isalnum is undefined for negative values, and so
    // that a byte such as 0xC3 prints as exactly "%C3".
    for (unsigned char c : value) {
      if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' ||
          c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

// Carries frames over one WebSocket connection; the protocol above it lives
// in Client::Impl. Runs only on the client's io_context thread.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<void> Open(
      const Url& url, const std::string& target,
      const std::map<std::string, std::string>& headers) = 0;
  // Reads one message; false with binary=false at the end.
  virtual asio::awaitable<std::string> Read(bool& binary) = 0;
  // `data` is held by reference across the suspension, so the caller must keep it alive until the
  // write completes.
  virtual asio::awaitable<void> Write(bool binary, const std::string& data) = 0;
  virtual asio::awaitable<void> Close() = 0;
  // Drops the connection at once, ending a pending read.
  virtual void Abort() = 0;
};

namespace {

// One implementation for both kinds of connection; the constructor arguments go straight to the
// stream, which needs an io_context and, for TLS, also the SSL context.
template <typename Stream>
class StreamTransport : public Transport {
 public:
  template <typename... Args>
  explicit StreamTransport(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  // Resolves the host, connects, does the TLS handshake where there is one, then the WebSocket
  // handshake. Any failure leaves the coroutine as an exception, which Run catches.
  asio::awaitable<void> Open(
      const Url& url, const std::string& target,
      const std::map<std::string, std::string>& headers) override {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    auto addresses = co_await resolver.async_resolve(url.host, url.port,
                                                     asio::use_awaitable);
    auto& tcp = beast::get_lowest_layer(ws_);
    // One deadline for the TCP connect and the TLS handshake together; the name lookup before it
    // is not covered.
    tcp.expires_after(std::chrono::seconds(30));
    co_await tcp.async_connect(addresses, asio::use_awaitable);
    // Must be decided at compile time: the layer below a plain WebSocket is the TCP stream, which
    // has no handshake to call.
    if constexpr (!std::is_same_v<Stream,
                                  websocket::stream<beast::tcp_stream>>) {
      // Has to come before the handshake, since the certificate is checked during it.
      net::ExpectPeer(ws_.next_layer().native_handle(), url.host);
      co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                asio::use_awaitable);
    }
    // The WebSocket layer applies its own timeouts from here on; the deadline set above would
    // otherwise cut off the long-lived connection.
    tcp.expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = std::chrono::seconds(10);
    // An idle connection is not closed here, because liveness is judged by the server's pings in
    // ArmPingTimer.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // Must be set before the handshake that sends the request. The caller's headers are applied
    // last, so a User-Agent among them replaces the default.
    ws_.set_option(websocket::stream_base::decorator(
        [headers](websocket::request_type& request) {
          request.set(beast::http::field::user_agent, "torvy-cli");
          for (const auto& [name, value] : headers) request.set(name, value);
        }));
    // The Host field names the port only when it differs from the scheme's default: "example.org"
    // for wss on 443, "example.org:8443" for wss on 8443.
    const bool default_port = url.port == (url.secure ? "443" : "80");
    const std::string host_field =
        default_port ? url.host : url.host + ":" + url.port;
    co_await ws_.async_handshake(host_field, target, asio::use_awaitable);
  }

  // The end of the connection shows as an exception from async_read, not as a return value; Run's
  // loop depends on that to finish.
  asio::awaitable<std::string> Read(bool& binary) override {
    beast::flat_buffer buffer;
    co_await ws_.async_read(buffer, asio::use_awaitable);
    binary = ws_.got_binary();
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<void> Write(bool binary, const std::string& data) override {
    // The stream keeps this mode between messages, so it is set anew before each write.
    ws_.binary(binary);
    co_await ws_.async_write(asio::buffer(data), asio::use_awaitable);
  }

  asio::awaitable<void> Close() override {
    co_await ws_.async_close(websocket::close_code::normal,
                             asio::use_awaitable);
  }

  // Closing the socket makes pending operations complete with an error. Errors of the close itself
  // are ignored, so aborting twice does no harm.
  void Abort() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  Stream ws_;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Splits the work between the owner's threads and the network thread. Once the network thread
// runs, transport_ is used only there; other threads change state under mutex_ and post to io_.
// Listeners and handlers are called with the mutex released.
class Client::Impl {
 public:
  Impl() = default;

  // --- Owner's side ---

  void Connect(const std::string& url_text,
               const std::map<std::string, std::string>& query,
               const std::map<std::string, std::string>& headers) {
    {
      // A client connects once in its life: started_ is never reset, not even after a failure.
      std::lock_guard lock(mutex_);
      if (started_) throw std::logic_error("socket.io client connected twice");
      started_ = true;
    }
    std::optional<Url> url;
    try {
      url = ParseUrl(url_text);
      if (url->secure) {
        tls_.emplace(asio::ssl::context::tls_client);
        net::LoadTrustStore(*tls_);
        tls_->set_verify_mode(asio::ssl::verify_peer);
        transport_ = std::make_unique<StreamTransport<TlsStream>>(io_, *tls_);
      } else {
        transport_ = std::make_unique<StreamTransport<PlainStream>>(io_);
      }
    } catch (const std::exception& e) {
      spdlog::debug("socket.io: cannot connect to {}: {}", url_text, e.what());
      // A URL that does not parse is not reported by throwing to the caller but like a failed
      // connection, through the fail listener on the network thread. ended_ is set first, so a
      // listener that asks Ended() gets true.
      asio::post(io_, [this] {
        {
          std::lock_guard lock(mutex_);
          ended_ = true;
        }
        Fire(fail_listener_);
      });
    }
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::string target;
    if (url) {
      // With path "/io/" and query {"k": "v"} the target is
      // "/io/?EIO=4&transport=websocket&t=<milliseconds>&k=v".
      target = fmt::format("{}?EIO=4&transport=websocket&t={}{}", url->path,
                           stamp, EncodeQuery(query));
      // Run takes its arguments by value, because the coroutine outlives this call and its locals.
      asio::co_spawn(io_, Run(*url, target, headers), asio::detached);
    }
    // Started last, because io_.run() returns as soon as it has no work: the post or the coroutine
    // above must be queued already. done_ is set however run() ends, which gives SyncClose
    // something to wait on with a time limit.
    thread_ = std::thread([this] {
      try {
        io_.run();
      } catch (const std::exception& e) {
        spdlog::error("socket.io network thread failed: {}", e.what());
      }
      done_.set_value();
    });
  }

  // Builds the frames before taking the lock. The leading 4 marks an Engine.IO message; 2 is an
  // event, and "51-" a binary event with one attachment. Text "hi" for "news" becomes
  // 42["news","hi"]. Name and text must be valid UTF-8, or dump() throws to the caller.
  void Emit(const std::string& name, std::string payload, bool binary) {
    std::vector<std::pair<bool, std::string>> frames;
    if (binary) {
      frames.emplace_back(
          false,
          "451-" +
              Json::array({name, {{"_placeholder", true}, {"num", 0}}}).dump());
      frames.emplace_back(true, std::move(payload));
    } else {
      frames.emplace_back(false, "42" + Json::array({name, payload}).dump());
    }
    // Both frames of a binary event are queued under one lock, so no other frame can get between
    // the header and its attachment.
    std::lock_guard lock(mutex_);
    // Once closing has begun, events are dropped silently. Before the namespace is open, even
    // before Connect, they are kept in order for the server's confirmation.
    if (closing_) return;
    if (!namespace_open_) {
      for (auto& frame : frames) pending_.push_back(std::move(frame));
      return;
    }
    QueueLocked(std::move(frames));
  }

  // True from the end of the WebSocket handshake, which is earlier than the namespace opening.
  bool Opened() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  bool Ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Does nothing before Connect or after a completed join. Called from a handler it only requests
  // the close and returns; joining is left to a later call on another thread.
  void SyncClose() {
    {
      std::lock_guard lock(mutex_);
      if (!started_ || joined_) return;
      // Set at once so that new events are refused, while frames already in outgoing_ are still
      // sent before the close.
      closing_ = true;
    }
    asio::post(io_, [this] {
      std::lock_guard lock(mutex_);
      // 41 is the Socket.IO disconnect packet, sent only if the namespace was opened.
      if (namespace_open_) outgoing_.emplace_back(false, "41");
      close_requested_ = true;
      // A running WriteLoop notices close_requested_ when its queue is empty. Starting a second
      // one would put two writes in flight on one stream, which Beast forbids.
      if (!writing_) StartWritesLocked();
    });
    // From a handler the thread cannot be joined; it ends with the close.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    // A peer that ignores the close must not hold the owner for long.
    if (done_future_.wait_for(std::chrono::seconds(5)) !=
        std::future_status::ready) {
      // Makes run() return without finishing its outstanding work, so the join waits at most for
      // the handler now running.
      io_.stop();
    }
    thread_.join();
    std::lock_guard lock(mutex_);
    joined_ = true;
  }

  void SetListener(Listener Impl::*slot, Listener listener) {
    std::lock_guard lock(mutex_);
    this->*slot = std::move(listener);
  }
  void SetNamespaceListener(NamespaceListener Impl::*slot,
                            NamespaceListener listener) {
    std::lock_guard lock(mutex_);
    this->*slot = std::move(listener);
  }
  void On(const std::string& name, EventHandler handler) {
    std::lock_guard lock(mutex_);
    // A second registration for the same name replaces the first.
    handlers_[name] = std::move(handler);
  }

  // Public so that Client can pass member pointers to the setters; reads and writes still go
  // through mutex_.
  Listener open_listener_, close_listener_, fail_listener_;
  NamespaceListener socket_open_listener_, socket_close_listener_;

 private:
  // --- Network thread ---

  asio::awaitable<void> Run(Url url, std::string target,
                            std::map<std::string, std::string> headers) {
    bool opened = false;
    try {
      co_await transport_->Open(url, target, headers);
      opened = true;
      {
        std::lock_guard lock(mutex_);
        open_ = true;
        // A close requested during the name lookup finds no open socket to abort, so Open carries
        // on; the remembered request is carried out here.
        if (close_requested_ && !writing_) StartWritesLocked();
      }
      // Left only by an exception: a close from the peer, a network error or Abort makes Read
      // throw.
      while (true) {
        bool binary = false;
        std::string message = co_await transport_->Read(binary);
        if (binary) {
          OnAttachment(std::move(message));
        } else {
          OnEngineMessage(message);
        }
      }
    } catch (const std::exception& e) {
      spdlog::debug("socket.io connection ended: {}", e.what());
    }
    // A timer still pending would keep io_.run() from returning, and SyncClose waiting, long after
    // the connection ended.
    ping_timer_.cancel();
    bool namespace_was_open = false;
    {
      std::lock_guard lock(mutex_);
      // Remembered before it is cleared: a disconnect packet from the server has already cleared
      // the flag and told the listeners, so they are not told twice.
      namespace_was_open = namespace_open_;
      namespace_open_ = false;
      open_ = false;
      outgoing_.clear();
      pending_.clear();
      closing_ = true;
      ended_ = true;
    }
    if (namespace_was_open) {
      FireNamespace(socket_close_listener_, "/");
      Dispatch(Event{"disconnect", {}});
    }
    // Exactly one of the two fires. A server that completes the WebSocket handshake but drops the
    // link before its open packet, or refuses the namespace, counts as a failure.
    Fire(opened && engine_open_ && !refused_ ? close_listener_
                                             : fail_listener_);
  }

  // The first character is the Engine.IO packet type: 0 open, 1 close, 2 ping, 4 message.
  // 42["news","hi"] thus reaches OnSocketPacket as 2["news","hi"].
  void OnEngineMessage(const std::string& message) {
    if (message.empty()) return;
    switch (message[0]) {
      case '0':
        OnEngineOpen(message.substr(1));
        break;
      case '1':
        transport_->Abort();
        break;
      case '2':
        // The pong repeats whatever data the ping carried, and each ping starts the waiting time
        // afresh.
        QueueFrame(false, "3" + message.substr(1));
        ArmPingTimer();
        break;
      case '4':
        OnSocketPacket(message.substr(1));
        break;
      default:
        break;
    }
  }

  void OnEngineOpen(const std::string& json) {
    try {
      const Json open = Json::parse(json);
      // The silence allowed is the sum of both values, 25000 + 20000 = 45000 ms by default. A
      // malformed packet leaves ping_interval_ at its previous value.
      ping_interval_ = std::chrono::milliseconds(
          open.value("pingInterval", 25000) + open.value("pingTimeout", 20000));
    } catch (const std::exception& e) {
      spdlog::debug("socket.io: bad open packet: {}", e.what());
    }
    engine_open_ = true;
    ArmPingTimer();
    Fire(open_listener_);
    // Asks for the default namespace; the server's own 40 packet then releases the pending events.
    QueueFrame(false, "40");
  }

  // A server that stops pinging is gone; dropping the connection ends Run.
  void ArmPingTimer() {
    // Setting a new expiry cancels the earlier wait, whose handler then runs with an error and
    // does nothing.
    ping_timer_.expires_after(ping_interval_);
    ping_timer_.async_wait([this](const boost::system::error_code& error) {
      if (!error) {
        spdlog::debug("socket.io: no ping from the server, closing");
        transport_->Abort();
      }
    });
  }

  // Reads the type, an attachment count ended by '-', an optional namespace and an optional
  // acknowledgement number, which is skipped; the rest is JSON. In
  // 51-["f",{"_placeholder":true,"num":0}], after the 4 is removed, the type is 5, the count 1 and
  // the JSON starts at index 3.
  void OnSocketPacket(const std::string& packet) {
    if (packet.empty()) return;
    const char type = packet[0];
    size_t pos = 1;
    size_t attachments = 0;
    if (type == '5' || type == '6') {
      const size_t dash = packet.find('-', pos);
      if (dash == std::string::npos) return;
      attachments =
          std::strtoul(packet.substr(pos, dash - pos).c_str(), nullptr, 10);
      pos = dash + 1;
    }
    // A packet without a namespace belongs to "/"; packets for other namespaces are ignored.
    if (pos < packet.size() && packet[pos] == '/') {
      const size_t comma = packet.find(',', pos);
      const std::string nsp = packet.substr(pos, comma - pos);
      if (nsp != "/") return;
      pos = comma == std::string::npos ? packet.size() : comma + 1;
    }
    while (pos < packet.size() && std::isdigit(packet[pos]) != 0) ++pos;
    const std::string data = packet.substr(pos);
    switch (type) {
      case '0': {
        std::vector<std::pair<bool, std::string>> pending;
        {
          // Opening the namespace and moving the pending events happen under one lock, so an Emit
          // on another thread cannot overtake events queued earlier.
          std::lock_guard lock(mutex_);
          namespace_open_ = true;
          pending.swap(pending_);
          if (!pending.empty()) QueueLocked(std::move(pending));
        }
        FireNamespace(socket_open_listener_, "/");
        break;
      }
      case '1': {
        {
          std::lock_guard lock(mutex_);
          namespace_open_ = false;
        }
        FireNamespace(socket_close_listener_, "/");
        Dispatch(Event{"disconnect", {}});
        // Dropped by the server: the only namespace is gone, so is the link.
        std::lock_guard lock(mutex_);
        // Closes as SyncClose does but without a 41 packet, as the server has already ended the
        // namespace.
        closing_ = true;
        close_requested_ = true;
        if (!writing_) StartWritesLocked();
        break;
      }
      case '2':
      case '5':
        try {
          Json args = Json::parse(data);
          if (!args.is_array() || args.empty() || !args[0].is_string()) return;
          if (attachments == 0) {
            Dispatch(ToEvent(args, {}));
          } else {
            // The event is held until all its binary frames have arrived; a new binary event
            // replaces one still incomplete.
            partial_ = std::move(args);
            attachments_.clear();
            awaited_ = attachments;
          }
        } catch (const std::exception& e) {
          spdlog::debug("socket.io: bad event packet: {}", e.what());
        }
        break;
      case '4':
        // Reported as a failure once the connection is down.
        spdlog::debug("socket.io: namespace refused: {}", data);
        // Set before Run sees the read fail, so that Run picks the fail listener.
        refused_ = true;
        transport_->Abort();
        break;
      default:
        break;
    }
  }

  void OnAttachment(std::string bytes) {
    // Binary frames that no event is waiting for, such as those of a binary acknowledgement (type
    // 6), are dropped.
    if (awaited_ == 0) return;
    attachments_.push_back(std::move(bytes));
    if (attachments_.size() < awaited_) return;
    awaited_ = 0;
    Event event = ToEvent(partial_, std::move(attachments_));
    // A moved-from vector has an unspecified state; clearing makes it empty for the next event.
    attachments_.clear();
    Dispatch(std::move(event));
  }

  // Requires an array that starts with a string, which OnSocketPacket has checked.
  // ["f",{"_placeholder":true,"num":0},7] with the attachment "AB" gives event "f" with a binary
  // argument "AB" and an argument "7". A placeholder whose number has no attachment is kept as
  // JSON text.
  static Event ToEvent(const Json& args, std::vector<std::string> attachments) {
    Event event;
    event.name = args[0].get<std::string>();
    for (size_t i = 1; i < args.size(); ++i) {
      Argument argument;
      if (args[i].is_string()) {
        argument.kind = Argument::Kind::kText;
        argument.data = args[i].get<std::string>();
      } else if (auto index = PlaceholderIndex(args[i]);
                 index && *index < attachments.size()) {
        argument.kind = Argument::Kind::kBinary;
        argument.data = std::move(attachments[*index]);
      } else {
        argument.data = args[i].dump();
      }
      event.arguments.push_back(std::move(argument));
    }
    return event;
  }

  // Calls a copy of the handler after releasing the mutex, so the handler may itself call Emit, On
  // or SyncClose, which lock it. An event without a handler is dropped.
  void Dispatch(const Event& event) {
    EventHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto found = handlers_.find(event.name);
      if (found == handlers_.end()) return;
      handler = found->second;
    }
    Guard(event.name, [&] { handler(event); });
  }

  // The slot comes by reference and is copied only under the lock, as another thread may be
  // replacing it.
  void Fire(const Listener& slot) {
    Listener listener;
    {
      std::lock_guard lock(mutex_);
      listener = slot;
    }
    if (listener) Guard("listener", listener);
  }
  void FireNamespace(const NamespaceListener& slot, const std::string& nsp) {
    NamespaceListener listener;
    {
      std::lock_guard lock(mutex_);
      listener = slot;
    }
    if (listener) Guard("listener", [&] { listener(nsp); });
  }

  // Nothing a handler throws may end the network thread.
  template <typename F>
  static void Guard(const std::string& what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      spdlog::error("socket.io {} failed: {}", what, e.what());
    } catch (...) {
      spdlog::error("socket.io {} failed", what);
    }
  }

  // For the protocol's own frames, which must go out even while the namespace is not open and Emit
  // would hold them back.
  void QueueFrame(bool binary, std::string data) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<bool, std::string>> frames;
    frames.emplace_back(binary, std::move(data));
    QueueLocked(std::move(frames));
  }

  void QueueLocked(std::vector<std::pair<bool, std::string>> frames) {
    for (auto& frame : frames) outgoing_.push_back(std::move(frame));
    // The caller holds mutex_. Setting writing_ before the loop has started keeps a second caller
    // from starting another; the post makes it start on the network thread, whichever thread
    // queued the frames.
    if (!writing_ && open_) {
      writing_ = true;
      asio::post(io_,
                 [this] { asio::co_spawn(io_, WriteLoop(), asio::detached); });
    }
  }

  // Call with mutex_ held, on the network thread, and only while writing_ is false. After a URL
  // that did not parse there is no transport, hence the first check.
  void StartWritesLocked() {
    if (!transport_) return;
    if (!open_) {
      // Not connected yet (or any more): nothing to say goodbye on.
      transport_->Abort();
      return;
    }
    writing_ = true;
    asio::co_spawn(io_, WriteLoop(), asio::detached);
  }

  // Sends one frame at a time, and takes the lock only to fetch the next, never across a co_await.
  asio::awaitable<void> WriteLoop() {
    try {
      while (true) {
        std::pair<bool, std::string> frame;
        {
          std::lock_guard lock(mutex_);
          if (outgoing_.empty()) {
            if (!close_requested_) {
              // Cleared under the same lock that found the queue empty; otherwise a frame queued
              // in between would see a running loop and never be sent.
              writing_ = false;
              co_return;
            }
            // Consumed here so that the closing handshake is done once; writing_ stays true during
            // it, so frames queued meanwhile start no second loop.
            close_requested_ = false;
            break;
          }
          frame = std::move(outgoing_.front());
          outgoing_.pop_front();
        }
        co_await transport_->Write(frame.first, frame.second);
      }
      co_await transport_->Close();
    } catch (const std::exception& e) {
      spdlog::debug("socket.io write failed: {}", e.what());
      // Ends the pending read too, so that Run does the cleaning up and reports the end.
      transport_->Abort();
    }
    std::lock_guard lock(mutex_);
    writing_ = false;
  }

  // Declared first, and so destroyed last, because the transport and the timer use it; likewise
  // tls_ outlives the transport built on it.
  asio::io_context io_{1};
  std::optional<asio::ssl::context> tls_;
  std::unique_ptr<Transport> transport_;
  asio::steady_timer ping_timer_{io_};
  std::chrono::milliseconds ping_interval_{45000};
  std::thread thread_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();

  // Network thread only.
  bool engine_open_ = false;
  bool refused_ = false;
  Json partial_;
  std::vector<std::string> attachments_;
  size_t awaited_ = 0;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::map<std::string, EventHandler> handlers_;
  bool started_ = false;
  bool joined_ = false;
  bool ended_ = false;
  bool open_ = false;
  bool namespace_open_ = false;
  bool closing_ = false;
  bool close_requested_ = false;
  bool writing_ = false;
  // pending_ holds events emitted before the namespace opened, outgoing_ the frames WriteLoop may
  // send. The bool tells whether a frame is binary.
  std::vector<std::pair<bool, std::string>> pending_;
  std::deque<std::pair<bool, std::string>> outgoing_;
};

Client::Client() : impl_(std::make_shared<Impl>()) {}

// Blocks until the network thread has ended when run on any other thread, so no listener is called
// afterwards.
Client::~Client() { impl_->SyncClose(); }

void Client::SetOpenListener(Listener listener) {
  impl_->SetListener(&Impl::open_listener_, std::move(listener));
}
void Client::SetCloseListener(Listener listener) {
  impl_->SetListener(&Impl::close_listener_, std::move(listener));
}
void Client::SetFailListener(Listener listener) {
  impl_->SetListener(&Impl::fail_listener_, std::move(listener));
}
void Client::SetSocketOpenListener(NamespaceListener listener) {
  impl_->SetNamespaceListener(&Impl::socket_open_listener_,
                              std::move(listener));
}
void Client::SetSocketCloseListener(NamespaceListener listener) {
  impl_->SetNamespaceListener(&Impl::socket_close_listener_,
                              std::move(listener));
}
void Client::On(const std::string& name, EventHandler handler) {
  impl_->On(name, std::move(handler));
}
void Client::Connect(const std::string& url,
                     const std::map<std::string, std::string>& query,
                     const std::map<std::string, std::string>& headers) {
  impl_->Connect(url, query, headers);
}
void Client::EmitBinary(const std::string& name, std::string payload) {
  impl_->Emit(name, std::move(payload), true);
}
void Client::EmitText(const std::string& name, std::string text) {
  impl_->Emit(name, std::move(text), false);
}
bool Client::Opened() const { return impl_->Opened(); }
bool Client::Ended() const { return impl_->Ended(); }
void Client::SyncClose() { impl_->SyncClose(); }

// Looks at the first argument only. The pointer leads into `event` and is valid only as long as
// that event lives unchanged.
const std::string* BinaryArgument(const Event& event) {
  if (event.arguments.empty() ||
      event.arguments[0].kind != Argument::Kind::kBinary) {
    return nullptr;
  }
  return &event.arguments[0].data;
}

}  // namespace torvy::base::socketio
