// The library's own small HTTP exchanges (token requests, client
// registration, the code exchange): one request, one short answer, within a
// deadline and a size bound, so that no peer can hold a caller (and the lock
// it may hold) longer than the timeout, nor fill memory with an endless
// answer. httpx's own timeouts bound each read, not the whole exchange, and
// its reads take whatever the peer sends.
#pragma once

#include <tv/async.hpp>

namespace tv {

// The most an answer of a small exchange may hold, decoded: 1 MiB, far above
// any token, registration or metadata answer.
inline constexpr Py_ssize_t kAnswerLimit = Py_ssize_t{1} << 20;

struct ExchangeBounds {
  // The deadline of the whole exchange in seconds (a float): from building
  // the request to the answer's last byte.
  nb::object seconds;
  // Raised, as error_type("<what> exceeds 1048576 bytes"), for a larger
  // answer.
  nb::object error_type;
  const char* what;
  // Answers the caller looks at only for their status, and whose body is
  // therefore not read; null when every body is read.
  bool (*unread)(nb::handle response) = nullptr;
};

// `client.build_request(method, url, **kwargs)` sent through `client` (an
// httpx.AsyncClient), with its answer read whole within `bounds`. Returns an
// httpx.Response whose content is read (decoded: the content-encoding header
// is dropped), or the closed streamed response when `bounds.unread` says so.
//
// - An encoding error while the request is built (a form value, a header or
//   a JSON body holding text that cannot be encoded) is raised blanked, as
//   raise_blanked_unicode_error does: it would hold the whole value.
// - Past the deadline: httpx.ReadTimeout, httpx's own timeout error, for the
//   request. The deadline runs as asyncio.timeout() on the calling task.
// - A larger answer: bounds.error_type, once kAnswerLimit bytes are passed
//   (decoded, or twice that many as sent).
// - The request offers gzip and deflate only. An answer is read as is or
//   through one layer of either, a bounded step at a time; stacked codings
//   and any other are refused with bounds.error_type before the body is
//   read. A corrupt stream raises httpx.DecodingError, as httpx does.
// - An answer that the client has read already (httpx.MockTransport builds
//   its answers with their content; a response hook may await aread()) is
//   judged by its content, which httpx has decoded: its codings by the
//   header and its size by the content, with the same errors. One whose
//   stream was read without its content being kept raises httpx's own
//   StreamConsumed.
// The streamed answer is closed (its connection released) however the
// exchange ends; the client is left open.
Async<nb::object> bounded_exchange(nb::object client, nb::object method, nb::object url,
                                   nb::object kwargs, ExchangeBounds bounds);

}  // namespace tv
