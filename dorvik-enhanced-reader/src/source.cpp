/*
 * Opens a location either as a byte stream or as one whole string, reading from a local file or
 * over HTTP(S). autoread parses the URI and passes the path to LocalSource or the URL to
 * HttpSource; each returns a ByteReader. Downloads are wrapped in ProgressRead so that a progress
 * bar advances as pieces of the body arrive. autoread_to_bytes parses the URI the same way but
 * runs its own 64 KiB read loop and closes the bar on every exit. OS errno values become Io
 * errors, while transport failures and non-2xx statuses become Reader errors.
 */
#include "dorvik_enhanced_reader/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <arrow/buffer.h>
#include <fmt/format.h>

#include "dorvik_enhanced_reader/http.hpp"
#include "dorvik_enhanced_reader/parse.hpp"
#include "dorvik_error/interrupt.hpp"
#include "quilp/quilp.hpp"

namespace dorvik_enhanced_reader {

using dorvik_error::Error;
using dorvik_error::fail;

namespace {

// Uses the generic category, so the message is the standard errno text; ENOENT gives "No such file
// or directory", as the tests expect.
Error os_error(int err) { return Error::io(std::error_code(err, std::generic_category())); }

// An open file descriptor, closed on drop unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor does nothing;
  // open_readable calls this only on success, so each early return closes the file.
  int release() { return std::exchange(fd, -1); }
};

// Opens `path` for reading; directories are refused like a failed read.
Result<int> open_readable(const std::string& path, std::uint64_t* size) {
  // Checked before open so that an empty path reports as an invalid URI and not as ENOENT.
  if (path.empty()) return fail(Error::invalid_uri(""));
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return fail(os_error(errno));
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return fail(os_error(errno));
  // Opening a directory read-only succeeds, so only fstat can catch it; EISDIR makes the error
  // read "Is a directory".
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  // Only regular files report a size; pipes and devices give 0, which bar_total passes on as 0 and
  // the reserve step skips.
  if (size != nullptr) *size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return fd.release();
}

// An unknown length and any length above UINT32_MAX both become 0; 5 GiB gives 0, and 1000 gives
// 1000.
std::size_t bar_total(std::optional<std::uint64_t> length) {
  return length && *length <= UINT32_MAX ? static_cast<std::size_t>(*length) : 0;
}

// Called only for statuses outside 200–299. 404 gives "client error", 503 gives "server error",
// 304 gives "redirection", and anything below 300 falls through to "informational response".
std::string status_class(long status) {
  if (status >= 500 && status < 600) return "server error";
  if (status >= 400) return "client error";
  if (status >= 300) return "redirection";
  return "informational response";
}

// Accepts every status from 200 to 299, including 204 with an empty body. The message joins the
// class with status_display, as in "http error: HTTP status client error (404 Not Found)".
Result<http::StreamResponse> start_download(const std::string& url) {
  auto response = http::open_get(url);
  if (!response) return fail(Error::reader(fmt::format("http error: {}", response.error())));
  if (response->status < 200 || response->status >= 300) {
    return fail(Error::reader(fmt::format("http error: HTTP status {} ({})", status_class(response->status),
                                          http::status_display(response->status, response->reason))));
  }
  return std::move(*response);
}

// The body of a download together with its progress bar.
class ProgressRead final : public arrow::io::InputStream {
 public:
  // The bar is boxed in a unique_ptr so the destructor can drop it at a chosen point.
  ProgressRead(std::shared_ptr<http::HttpBody> body, quilp::Quilp bar)
      : body_(std::move(body)), bar_(std::make_unique<quilp::Quilp>(std::move(bar))) {}
  // Resetting explicitly fixes this order whatever the order of the member declarations.
  ~ProgressRead() override {
    bar_.reset();  // the final line first, then the transfer goes
    body_.reset();
  }

  arrow::Status Close() override { return body_->Close(); }
  // Abort does the same as Close: it closes the body.
  arrow::Status Abort() override { return body_->Close(); }
  bool closed() const override { return body_->closed(); }
  arrow::Result<int64_t> Tell() const override { return body_->Tell(); }

  // The bar advances with every piece of the body as it arrives, not once
  // per (possibly large) read.
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    auto* dest = static_cast<char*>(out);
    int64_t copied = 0;
    // Keeps calling ReadSome until nbytes is filled or the body ends; a 7000-byte request served
    // as 4096 and then 2904 bytes takes two passes.
    while (copied < nbytes) {
      auto n = body_->ReadSome(nbytes - copied, dest + copied);
      if (!n.ok()) {
        // Bytes already taken are handed out; the error comes with the next read.
        if (copied > 0 && !n.status().IsCancelled()) break;
        return n.status();
      }
      // Zero means the body has ended; the short count collected so far is returned.
      if (*n == 0) break;
      copied += *n;
      bar_->update(static_cast<std::size_t>(*n), false);
    }
    return copied;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    // Negative requests are clamped to 0, so the allocation is never negative.
    ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::AllocateResizableBuffer(std::max<int64_t>(nbytes, 0)));
    ARROW_ASSIGN_OR_RAISE(int64_t n, Read(nbytes, buffer->mutable_data()));
    // Shrinks only when less than half the buffer was used: a 1 MiB request that got 100 KB
    // shrinks, and one that got 600 KB keeps its capacity.
    ARROW_RETURN_NOT_OK(buffer->Resize(n, /*shrink_to_fit=*/n < nbytes / 2));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  }

 private:
  std::shared_ptr<http::HttpBody> body_;
  std::unique_ptr<quilp::Quilp> bar_;
};

}  // namespace

Result<std::shared_ptr<arrow::io::ReadableFile>> open_file(const std::string& path) {
  DORVIK_ASSIGN_OR_RETURN(int fd, open_readable(path, nullptr));
  // From here on the returned file owns the descriptor; on failure it never took it, so it is
  // closed by hand.
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) {
    ::close(fd);
    return fail(Error::io(file.status().message()));
  }
  return *std::move(file);
}

Result<ByteReader> LocalSource::read(const std::string& path) const {
  DORVIK_ASSIGN_OR_RETURN(auto file, open_file(path));
  return ByteReader(std::move(file));
}

Result<ByteReader> HttpSource::read(const std::string& url) const {
  DORVIK_ASSIGN_OR_RETURN(http::StreamResponse response, start_download(url));
  // The bar's total comes from Content-Length; when there is none, the total is 0.
  auto bar = quilp::Quilp::for_bytes("downloading", bar_total(response.content_length), quilp::stderr_is_terminal());
  return ByteReader(std::make_shared<ProgressRead>(std::move(response.body), std::move(bar)));
}

Result<ByteReader> autoread(std::string_view uri) {
  DORVIK_ASSIGN_OR_RETURN(parse::ParsedUri parsed, parse::parse(uri));
  // The parse result alone picks the source; an error from parse returns before either source is
  // built.
  if (parsed.is_local) return LocalSource().read(parsed.value);
  return HttpSource().read(parsed.value);
}

Result<std::string> autoread_to_bytes(std::string_view uri) {
  constexpr std::size_t kChunk = 65536;
  DORVIK_ASSIGN_OR_RETURN(parse::ParsedUri parsed, parse::parse(uri));
  std::string out;
  if (parsed.is_local) {
    std::uint64_t size = 0;
    DORVIK_ASSIGN_OR_RETURN(int raw_fd, open_readable(parsed.value, &size));
    Fd fd{raw_fd};
    quilp::Quilp bar = quilp::Quilp::for_bytes("reading", bar_total(size), quilp::stderr_is_terminal());
    // Reserves only for a known size below 1 TiB (1 << 40), so a zero or huge reported size never
    // drives the reservation.
    if (size > 0 && size < (1ull << 40)) out.reserve(static_cast<std::size_t>(size));
    std::string chunk(kChunk, '\0');
    for (;;) {
      // Checked before each 64 KiB read, so a long local read stops between chunks; the bar is
      // finished before the error goes out.
      if (dorvik_error::interrupt::requested()) {
        bar.update(0, true);
        return fail(dorvik_error::interrupt::error());
      }
      ssize_t n = ::read(fd.fd, chunk.data(), kChunk);
      if (n < 0) {
        // A read interrupted by a signal is simply retried.
        if (errno == EINTR) continue;
        // errno is saved first, because bar.update could overwrite it before os_error reads it.
        const int err = errno;
        bar.update(0, true);
        return fail(os_error(err));
      }
      if (n == 0) break;
      out.append(chunk.data(), static_cast<std::size_t>(n));
      bar.update(static_cast<std::size_t>(n), false);
    }
    bar.update(0, true);
    return out;
  }

  DORVIK_ASSIGN_OR_RETURN(http::StreamResponse response, start_download(parsed.value));
  quilp::Quilp bar =
      quilp::Quilp::for_bytes("downloading", bar_total(response.content_length), quilp::stderr_is_terminal());
  if (response.content_length && *response.content_length < (1ull << 40)) {
    out.reserve(static_cast<std::size_t>(*response.content_length));
  }
  std::string chunk(kChunk, '\0');
  for (;;) {
    // Pieces as they arrive (at most a chunk), so that the bar moves with
    // the download.
    auto n = response.body->ReadSome(static_cast<int64_t>(kChunk), chunk.data());
    // Errors in the body become Io errors here, unlike the Reader errors that start_download gives
    // for the request itself.
    if (!n.ok()) {
      bar.update(0, true);
      return fail(Error::io(n.status().message()));
    }
    if (*n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(*n));
    bar.update(static_cast<std::size_t>(*n), false);
  }
  bar.update(0, true);
  return out;
}

}  // namespace dorvik_enhanced_reader
