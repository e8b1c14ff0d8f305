// HttpServer's serving loop: reading requests, running the handler, writing
// responses and pumping event streams, over plain TCP or TLS.
#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <vector>

#include "net/http_server_impl.h"

namespace tarnwell::net {

namespace {

// A parse error the client should hear about, as opposed to the connection
// ending or timing out, which leaves nobody to answer.
bool IsMalformedRequest(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Reads until the client closes or fails; anything it sends while its event
// stream runs (a pipelined request) is not served and is dropped.
asio::awaitable<void> WatchClient(std::shared_ptr<Connection> c, ByteStream& s, std::shared_ptr<ResponseStream> stream) {
  std::array<char, 512> scratch;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
  }
  stream->End(ResponseStream::EndReason::kClientGone);
  (void)c;
}

// While a handler runs nothing else reads its connection, so a client that
// went away (closed or reset the connection, or closed its sending side)
// would go unnoticed until the answer is written, and the work it asked for
// would run on for nobody. The watch reads meanwhile: the end of the
// connection cancels the handler's context and closes the socket at once,
// so its descriptor is not held for the rest of the handling. Bytes that
// arrive (a pipelined request) are kept in the connection's buffer for the
// next parse; past `max_buffered` of them the watch stops reading.
//
// A read that ends in the race with StopWatch may still bring the client's
// end of sending (a half-close after its request). That end is reported,
// not dropped: the epoll reactor does not read again after it has once read
// a socket empty until a new readiness edge, and after a FIN none comes, so
// a next read would wait for the read timeout.
struct HandlingWatch {
  explicit HandlingWatch(const asio::any_io_executor& ex) : finished(ex, asio::steady_timer::time_point::max()) {}
  bool done = false;           // the watch has ended
  bool stopping = false;       // the handler has answered: its end is expected
  bool client_gone = false;    // the connection ended while the handler ran
  bool sending_ended = false;  // the client closed or failed after the handler answered
  asio::steady_timer finished;
};

asio::awaitable<void> WatchWhileHandling(std::shared_ptr<Connection> c, ByteStream& s, beast::flat_buffer& buffer,
                                         size_t max_buffered, std::shared_ptr<HandlingWatch> watch,
                                         CancelFunc cancel) {
  c->lowest().expires_never();
  while (!watch->stopping && !c->closed && buffer.size() < max_buffered) {
    const size_t room = std::min<size_t>(max_buffered - buffer.size(), 4096);
    auto [ec, n] = co_await s.async_read_some(buffer.prepare(room), kAwait);
    buffer.commit(n);
    if (!ec) continue;
    if (!watch->stopping) {
      watch->client_gone = true;
      cancel();
      c->Close();
    } else if (ec != asio::error::operation_aborted) {
      watch->sending_ended = true;
    }
    break;
  }
  watch->done = true;
  watch->finished.cancel();
}

// Ends the watch once the handler has answered; the connection's buffer and
// stream are the serving loop's again when this returns.
asio::awaitable<void> StopWatch(std::shared_ptr<Connection> c, std::shared_ptr<HandlingWatch> watch) {
  watch->stopping = true;
  if (watch->done) co_return;
  beast::error_code ignored;
  c->lowest().socket().cancel(ignored);
  while (!watch->done) {
    (void)co_await watch->finished.async_wait(kAwait);
  }
}

using RequestParser = http::request_parser<http::string_body>;

// Whether the bytes of `pending` from `from` on hold a line feed that no
// carriage return precedes. `pending` is what the parser could not use yet,
// so its first byte follows nothing of a line ending.
bool HasBareLineFeed(std::string_view pending, size_t from) {
  for (size_t i = pending.find('\n', from); i != std::string_view::npos; i = pending.find('\n', i + 1)) {
    if (i == 0 || pending[i - 1] != '\r') return true;
  }
  return false;
}

// Reads into `parser` until its head is done (head_only) or the whole
// request is, as Beast's read operations do, with one difference: Beast's
// parser waits for a CRLF to end a head, a chunk-size line or the trailer,
// and skips a bare LF as if it were any byte, so a client that ends its
// lines with bare LFs would hold the connection until the read timeout.
// Bytes the parser has not used yet are looked at after each read: a bare
// LF among them can never parse and fails at once with bad_line_ending, and
// in a body more than `max_pending` of them (a chunk-size line or trailer of
// that length) fails with bad_chunk instead of piling up. Once the client's
// end of sending has been read (`input_ended`), only the buffer is parsed.
asio::awaitable<beast::error_code> ReadRequestPart(ByteStream& s, beast::flat_buffer& buffer, RequestParser& parser,
                                                   bool head_only, size_t max_pending, bool input_ended) {
  parser.eager(!head_only);
  auto done = [&] { return head_only ? parser.is_header_done() : parser.is_done(); };
  size_t fresh = buffer.size();  // bytes at the end of the buffer not yet looked at
  for (;;) {
    while (!done() && buffer.size() > 0) {
      beast::error_code ec;
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) co_return ec;
      if (used == 0) break;
    }
    if (done()) co_return beast::error_code{};
    const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (HasBareLineFeed(pending, pending.size() > fresh ? pending.size() - fresh : 0)) {
      co_return beast::error_code(http::error::bad_line_ending);
    }
    if (!head_only && pending.size() > max_pending) co_return beast::error_code(http::error::bad_chunk);
    beast::error_code ec = asio::error::eof;
    size_t n = 0;
    if (!input_ended) {
      std::tie(ec, n) = co_await s.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kAwait);
    }
    buffer.commit(n);
    fresh = n;
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return beast::error_code(http::error::end_of_stream);
      beast::error_code eof;
      parser.put_eof(eof);
      co_return eof;
    }
    if (ec) co_return ec;
  }
}

// After a 413 the client may still be sending its body. Closing a socket
// with unread bytes makes the kernel reset the connection, and a client in
// the middle of a write then sees a broken pipe or a reset instead of the
// answer. So stop sending (the client reads the 413 to its end), then read
// and discard for a short, bounded time and amount before the close.
asio::awaitable<void> DiscardUnread(std::shared_ptr<Connection> c, std::chrono::milliseconds time, size_t bytes) {
  c->state = ConnState::kDiscarding;
  beast::error_code ec;
  c->lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  c->lowest().expires_after(time);
  std::vector<char> scratch(16 * 1024);
  size_t total = 0;
  while (total < bytes && !c->closed) {
    auto [rec, n] = co_await c->lowest().async_read_some(asio::buffer(scratch), kAwait);
    if (rec) break;
    total += n;
  }
  c->Close();
}

template <class Body>
void CopyHeaders(const HttpHeaders& from, http::response<Body>& to) {
  for (const auto& [name, value] : from.fields()) to.insert(name, value);
}

// A handler's response may not add header lines, a second response, or
// framing of its own: one that breaks the header rules is replaced by a 500
// before any of it is written.
bool ResponseWritable(const HttpResponse& resp) {
  return resp.status >= 100 && resp.status <= 599 && ValidateHeaderFields(resp.headers).ok();
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::Serve(std::shared_ptr<Connection> c, ByteStream& s) {
  beast::flat_buffer buffer;
  bool input_ended = false;  // the client closed its sending side after a request
  for (;;) {
    if (ShuttingDown() || c->closed) break;
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
    parser.body_limit(options.max_body_bytes);
    c->state = ConnState::kReading;
    c->request_started = [&parser, &buffer] { return parser.got_some() || buffer.size() > 0; };
    c->lowest().expires_after(options.read_timeout);

    auto reject = [&](int status, std::string text) -> asio::awaitable<void> {
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(status));
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(false);
      res.body() = std::move(text);
      res.prepare_payload();
      c->lowest().expires_after(options.write_timeout);
      (void)co_await http::async_write(s, res, kAwait);
    };

    const beast::error_code hec = co_await ReadRequestPart(s, buffer, parser, true, options.max_header_bytes, input_ended);
    c->request_started = nullptr;
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await reject(431, "Request Header Fields Too Large\n");
      } else if (hec == http::error::body_limit) {
        // A declared Content-Length over the limit fails already here.
        co_await reject(413, "Request Entity Too Large\n");
        co_await DiscardUnread(c, options.refused_body_discard_time, options.refused_body_discard_bytes);
        co_return;
      } else if (IsMalformedRequest(hec)) {
        co_await reject(400, "Bad Request\n");
      }
      break;
    }
    c->state = ConnState::kHandling;
    const auto& head = parser.get();
    HttpRequest req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version();
    for (const auto& f : head) req.headers.Add(f.name_string(), f.value());

    // Framing the parser would get wrong: a body it cannot find the end of
    // would be read as the next request (request smuggling). Refuse and
    // close before reading any of it.
    const bool has_te = req.headers.Has("Transfer-Encoding");
    const bool has_cl = req.headers.Has("Content-Length");
    const TransferCoding coding = ClassifyTransferEncoding(req.headers);
    if (coding == TransferCoding::kBadFraming || (has_te && req.version < 11)) {
      co_await reject(400, "Bad Request: invalid Transfer-Encoding\n");
      break;
    }
    if (coding == TransferCoding::kUnsupported) {
      co_await reject(501, "Not Implemented: unsupported Transfer-Encoding\n");
      break;
    }
    // Host rules hold for every route, before any handler sees the request.
    if (auto refused = CheckHost(req, listen_host)) {
      co_await reject(refused->status, std::move(refused->body));
      break;
    }

    if (head[http::field::expect] == "100-continue" && !parser.is_done()) {
      http::response<http::empty_body> cont{http::status::continue_, head.version()};
      c->lowest().expires_after(options.write_timeout);
      auto [cec, cn] = co_await http::async_write(s, cont, kAwait);
      if (cec) break;
      c->lowest().expires_after(options.read_timeout);
    }
    const beast::error_code bec = co_await ReadRequestPart(s, buffer, parser, false, options.max_header_bytes, input_ended);
    if (bec) {
      if (bec == http::error::body_limit) {
        co_await reject(413, "Request Entity Too Large\n");
        co_await DiscardUnread(c, options.refused_body_discard_time, options.refused_body_discard_bytes);
        co_return;
      } else if (IsMalformedRequest(bec)) {
        co_await reject(400, "Bad Request\n");
      }
      break;
    }

    auto& msg = parser.get();
    size_t q = req.target.find('?');
    req.path = PercentDecode(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.body = std::move(msg.body());
    req.remote_endpoint = c->remote;
    req.tls = tls_context.has_value();
    const unsigned version = msg.version();
    // With both Transfer-Encoding and Content-Length an intermediary may
    // have framed the message differently: answer, then close. (Beast
    // refuses chunked with a Content-Length already, with 400; this keeps
    // the rule should the parser ever let the pair through.)
    const bool client_keep_alive = msg.keep_alive() && !(has_te && has_cl);

    auto [hctx, cancel] = Context::Background().WithCancel();
    c->cancel_handler = cancel;
    auto watch = std::make_shared<HandlingWatch>(c->strand);
    if (input_ended) {
      watch->done = true;  // nothing more can arrive to watch for
    } else {
      asio::co_spawn(c->strand, WatchWhileHandling(c, s, buffer, options.max_header_bytes, watch, cancel),
                     asio::detached);
    }
    HttpResponse resp;
    try {
      resp = co_await handler(hctx, req);
    } catch (const std::exception& e) {
      resp = HttpResponse::Text(500, "Internal Server Error\n");
    }
    co_await StopWatch(c, watch);
    cancel();
    c->cancel_handler = nullptr;
    if (c->closed) {
      // Nobody is left to read an event stream: its producer learns so.
      if (resp.stream) {
        resp.stream->End(watch->client_gone ? ResponseStream::EndReason::kClientGone
                                            : ResponseStream::EndReason::kShutdown);
      }
      break;
    }
    if (!ResponseWritable(resp)) {
      if (resp.stream) resp.stream->End(ResponseStream::EndReason::kClientGone);
      resp = HttpResponse::Text(500, "Internal Server Error\n");
    }
    // The client has stopped sending: it may still read this answer and
    // those to requests it pipelined, but nothing more arrives, and an event
    // stream's end of the connection is already here.
    input_ended = input_ended || watch->sending_ended;
    if (input_ended && resp.stream) resp.stream->End(ResponseStream::EndReason::kClientGone);

    if (resp.stream) {
      c->stream = resp.stream;
      http::response<http::empty_body> res;
      res.version(version);
      res.result(static_cast<unsigned>(resp.status));
      CopyHeaders(resp.headers, res);
      // HTTP/1.0 has no chunks: the body then ends where the connection does.
      const bool chunked = version >= 11;
      if (chunked) res.chunked(true);
      res.keep_alive(false);
      http::response_serializer<http::empty_body> sr{res};
      c->lowest().expires_after(options.write_timeout);
      auto [wec, wn] = co_await http::async_write_header(s, sr, kAwait);
      if (wec) {
        c->stream->End(ResponseStream::EndReason::kClientGone);
        c->stream.reset();
        break;
      }
      c->state = ConnState::kStreaming;
      ++stream_count;
      // Shutdown may have begun while the handler ran.
      if (ShuttingDown()) c->stream->End(ResponseStream::EndReason::kShutdown);
      co_await PumpStream(c, s, chunked);
      --stream_count;
      c->stream.reset();
      // The event stream ends its connection; the watcher's read is still
      // pending, so no TLS close_notify exchange either.
      c->Close();
      co_return;
    }

    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(resp.status));
    CopyHeaders(resp.headers, res);
    res.body() = std::move(resp.body);
    const bool keep_alive = client_keep_alive && !ShuttingDown();
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (req.method == "HEAD") {
      // The answer to HEAD announces the body's length but carries none: a
      // client reads the bytes after the head as its next response.
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    c->lowest().expires_after(options.write_timeout);
    auto [wec, wn] = co_await http::async_write(s, res, kAwait);
    if (wec || !keep_alive) break;
  }

  // A polite end: TLS close_notify, then the TCP close in the completion.
  if (c->tls && !c->closed) {
    c->lowest().expires_after(std::chrono::seconds(1));
    (void)co_await c->tls->async_shutdown(kAwait);
  }
  c->Close();
}

asio::awaitable<void> HttpServer::Impl::PumpStream(std::shared_ptr<Connection> c, ByteStream& s, bool chunked) {
  auto stream = c->stream;
  std::weak_ptr<Connection> weak = c;
  stream->SetWaker([weak] {
    if (auto conn = weak.lock()) {
      asio::post(conn->strand, [conn] {
        conn->woken = true;
        conn->wake_timer.cancel();
      });
    }
  });
  // Read while writing: the only way to learn that an idle client went away.
  c->lowest().expires_never();
  asio::co_spawn(c->strand, WatchClient(c, s, stream), asio::detached);

  std::deque<std::string> chunks;
  for (;;) {
    const bool ended = stream->TakePending(chunks);
    while (!chunks.empty()) {
      if (!chunks.front().empty()) {
        // Only the write timer is armed: the watcher's read is pending.
        c->lowest().expires_after(options.write_timeout);
        beast::error_code ec;
        if (chunked) {
          std::tie(ec, std::ignore) =
              co_await asio::async_write(s, http::make_chunk(asio::buffer(chunks.front())), kAwait);
        } else {
          std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(chunks.front()), kAwait);
        }
        if (ec) {
          stream->End(ResponseStream::EndReason::kClientGone);
          co_return;
        }
      }
      chunks.pop_front();
    }
    if (ended) break;
    if (c->woken) {
      c->woken = false;
      continue;
    }
    c->wake_timer.expires_at(asio::steady_timer::time_point::max());
    (void)co_await c->wake_timer.async_wait(kAwait);
    c->woken = false;
  }
  const auto reason = stream->end_reason();
  if (chunked && !c->closed &&
      (reason == ResponseStream::EndReason::kClosed || reason == ResponseStream::EndReason::kShutdown)) {
    c->lowest().expires_after(options.write_timeout);
    (void)co_await asio::async_write(s, http::make_chunk_last(), kAwait);
  }
}

}  // namespace tarnwell::net
