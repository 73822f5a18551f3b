#include <tv/exchange.hpp>

namespace tv {

namespace {

using namespace nb::literals;

nb::object import(const char* name) { return steal_or_throw(PyImport_ImportModule(name)); }

// The raw answer may take twice the bound: no coding of an answer within the
// bound grows it that much, and bytes that decode to nothing (empty blocks,
// or whatever follows the compressed stream's end) stop here rather than at
// the deadline.
constexpr Py_ssize_t kRawLimit = 2 * kAnswerLimit;

// What the exchange's request offers: what BodyDecoder reads. httpx would
// offer br and zstd too when their packages are importable.
constexpr const char* kAcceptedCodings = "gzip, deflate";

Py_ssize_t bytes_size(nb::handle data) {
  const Py_ssize_t size = PyBytes_Size(data.ptr());
  if (size < 0) throw_error_already_set();
  return size;
}

// The answer's body as sent: as is, or through one layer of gzip or deflate,
// decoded a bounded step at a time. httpx decodes each raw chunk whole,
// through every layer at once, before any bound can be checked, so that a
// few hundred bytes could take gigabytes. Other codings, and more than one,
// are refused unread: no legitimate server sends them, as they are not
// offered.
class BodyDecoder {
 public:
  BodyDecoder(nb::handle response, nb::handle request, const ExchangeBounds& bounds)
      : request_(nb::borrow(request)) {
    nb::object values = response.attr("headers").attr("get_list")(
        "content-encoding", "split_commas"_a = true);
    nb::object only;
    Py_ssize_t layers = 0;
    bool unknown = false;
    for (nb::handle value : values) {
      nb::object name = lower(strip(value));
      if (!truthy(name) || equals(name, nb::str("identity"))) continue;
      ++layers;
      only = name;
      unknown = unknown || !(equals(name, nb::str("gzip")) || equals(name, nb::str("deflate")));
    }
    if (unknown) {
      raise(bounds.error_type,
            format("%s has a content coding other than gzip or deflate", bounds.what));
    }
    if (layers > 1) {
      raise(bounds.error_type,
            format("%s has stacked content codings; only one layer of gzip or deflate is read",
                   bounds.what));
    }
    if (layers == 0) return;
    nb::object zlib = import("zlib");
    const long max_wbits = nb::cast<long>(zlib.attr("MAX_WBITS"));
    // deflate is read as httpx reads it: zlib-wrapped, else raw.
    const bool gzip = equals(only, nb::str("gzip"));
    decompressor_ = zlib.attr("decompressobj")(gzip ? 16 + max_wbits : max_wbits);
    may_be_raw_ = !gzip;
  }

  // `raw` decoded, at most `room + 1` bytes of it: more than `room` means
  // that the answer is past its bound. A call that stops short of that
  // limit has used all of `raw` and left nothing inside the decompressor,
  // so nothing is carried over to the next chunk, and no flush is needed
  // at the end (a truncated stream reads as the part that came, as httpx
  // reads it).
  nb::object decode(nb::handle raw, Py_ssize_t room) {
    if (!decompressor_.is_valid()) return nb::borrow(raw);
    // What follows the end is ignored, as httpx ignores it.
    if (truthy(decompressor_.attr("eof"))) return nb::bytes("");
    const bool retry_raw = may_be_raw_;
    may_be_raw_ = false;
    try {
      return decompressor_.attr("decompress")(raw, room + 1);
    } catch (nb::python_error& e) {
      nb::object zlib = import("zlib");
      if (!error_matches(e, zlib.attr("error"))) throw;
      if (retry_raw) {
        decompressor_ = zlib.attr("decompressobj")(-nb::cast<long>(zlib.attr("MAX_WBITS")));
        return decode(raw, room);
      }
      // The zlib error's text names the fault only, never the data.
      nb::object error = import("httpx").attr("DecodingError")(
          str_of(e.value()), "request"_a = request_);
      raise_from(error, e.value(), e.value());
    }
  }

 private:
  nb::object request_;
  nb::object decompressor_;  // unset: the body is read as is
  bool may_be_raw_ = false;  // deflate, before its first chunk
};

[[noreturn]] void too_large(const ExchangeBounds& bounds) {
  raise(bounds.error_type, format("%s exceeds %zd bytes", bounds.what, kAnswerLimit));
}

// The answer's chunks, decoded, until the stream ends or a bound is passed.
Async<nb::object> read_chunks(nb::object chunks, BodyDecoder decoder, ExchangeBounds bounds) {
  nb::list parts;
  Py_ssize_t raw = 0;
  Py_ssize_t total = 0;
  for (;;) {
    nb::object chunk;
    try {
      chunk = co_await chunks.attr("__anext__")();
    } catch (nb::python_error& e) {
      if (!error_matches(e, PyExc_StopAsyncIteration)) throw;
      break;
    }
    raw += bytes_size(chunk);
    if (raw > kRawLimit) too_large(bounds);
    nb::object part = decoder.decode(chunk, kAnswerLimit - total);
    total += bytes_size(part);
    if (total > kAnswerLimit) too_large(bounds);
    append(parts, part);
  }
  co_return nb::bytes("").attr("join")(parts);
}

// The body the client has read already, decoded by httpx: an answer built
// with its content (as httpx.MockTransport's are), or one that a response
// hook read. Unset for a stream not read yet, and for one read without its
// content being kept, which aiter_raw then refuses with httpx's own
// StreamConsumed: a fault of the host's hook, not of the peer.
nb::object content_read_already(nb::handle response) {
  if (!truthy(response.attr("is_stream_consumed"))) return {};
  try {
    return response.attr("content");
  } catch (nb::python_error& e) {
    if (!error_matches(e, import("httpx").attr("ResponseNotRead"))) throw;
    return {};
  }
}

// The answer's body, decoded, read chunk by chunk so that an endless one
// stops at the bound instead of filling memory. The raw chunks are closed
// however reading ends. A body read already is judged as it stands: its
// codings by the header, as a streamed one's, and its decoded size.
Async<nb::object> read_body(nb::object response, nb::object request, ExchangeBounds bounds) {
  BodyDecoder decoder(response, request, bounds);
  if (nb::object content = content_read_already(response); content.is_valid()) {
    if (bytes_size(content) > kAnswerLimit) too_large(bounds);
    co_return content;
  }
  nb::object chunks = response.attr("aiter_raw")();
  co_return co_await finally_await(read_chunks(chunks, std::move(decoder), bounds), chunks,
                                   nb::str("aclose"));
}

// A response like the streamed one, holding `content`.
nb::object with_content(nb::handle streamed, nb::handle request, nb::handle content) {
  nb::object headers = streamed.attr("headers").attr("copy")();
  // The content is decoded already; the header would have it decoded again.
  headers.attr("pop")("content-encoding", nb::none());
  nb::object answer = import("httpx").attr("Response")(
      streamed.attr("status_code"), "headers"_a = headers, "content"_a = content,
      "request"_a = request);
  answer.attr("default_encoding") = streamed.attr("default_encoding");
  return answer;
}

Async<nb::object> send_and_read(nb::object client, nb::object request, ExchangeBounds bounds) {
  nb::object response = co_await client.attr("send")(request, "stream"_a = true);
  if (bounds.unread != nullptr && bounds.unread(response)) {
    co_await response.attr("aclose")();
    co_return response;
  }
  nb::object content =
      co_await finally_await(read_body(response, request, bounds), response, nb::str("aclose"));
  co_return with_content(response, request, content);
}

}  // namespace

Async<nb::object> bounded_exchange(nb::object client, nb::object method, nb::object url,
                                   nb::object kwargs, ExchangeBounds bounds) {
  nb::object request;
  try {
    nb::object build = client.attr("build_request");
    nb::object args = nb::make_tuple(method, url);
    request = steal_or_throw(PyObject_Call(build.ptr(), args.ptr(), kwargs.ptr()));
  } catch (nb::python_error& e) {
    // The encoder's error holds the whole text it was given: a credential
    // of the form, a header's value, or the JSON body.
    if (error_matches(e, PyExc_UnicodeEncodeError)) raise_blanked_unicode_error(e.value());
    throw;
  }
  set_item(request.attr("headers"), nb::str("Accept-Encoding"), nb::str(kAcceptedCodings));
  nb::object deadline = import("asyncio").attr("timeout")(bounds.seconds);
  try {
    co_return co_await async_with(deadline, [&](nb::object) -> Async<> {
      co_return co_await send_and_read(client, request, bounds);
    });
  } catch (nb::python_error& e) {
    if (!error_matches(e, PyExc_TimeoutError) || !truthy(deadline.attr("expired")())) throw;
    nb::object timeout = import("httpx").attr("ReadTimeout")(
        format("no complete answer within %S seconds", bounds.seconds.ptr()),
        "request"_a = request);
    raise_in_handler(timeout, e.value());
  }
}

}  // namespace tv
