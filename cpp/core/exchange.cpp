#include <tv/exchange.hpp>

namespace tv {

namespace {

using namespace nb::literals;

nb::object import(const char* name) { return steal_or_throw(PyImport_ImportModule(name)); }

// The answer's body, decoded, read chunk by chunk so that an endless one
// stops at the bound instead of filling memory.
Async<nb::object> read_body(nb::object response, ExchangeBounds bounds) {
  nb::object chunks = response.attr("aiter_bytes")();
  nb::list parts;
  Py_ssize_t total = 0;
  bool too_large = false;
  for (;;) {
    nb::object chunk;
    try {
      chunk = co_await chunks.attr("__anext__")();
    } catch (nb::python_error& e) {
      if (!error_matches(e, PyExc_StopAsyncIteration)) throw;
      break;
    }
    const Py_ssize_t size = PyBytes_Size(chunk.ptr());
    if (size < 0) throw_error_already_set();
    total += size;
    if (total > kAnswerLimit) {
      too_large = true;
      break;
    }
    append(parts, chunk);
  }
  if (too_large) {
    co_await chunks.attr("aclose")();
    raise(bounds.error_type, format("%s exceeds %zd bytes", bounds.what, kAnswerLimit));
  }
  co_return nb::bytes("").attr("join")(parts);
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
      co_await finally_await(read_body(response, bounds), response, nb::str("aclose"));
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
