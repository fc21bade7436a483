/*
 * An HTTP client over libcurl with two paths. For streaming, open_get starts a Transfer whose
 * background thread drives a curl multi handle. That thread pushes body chunks into a queue
 * bounded by kQueueCap, and HttpBody drains it on the caller's side. The mutex `mu` guards all
 * state shared by the two threads, and `cv` signals when the head, data or the end arrives. For
 * whole bodies, get runs an easy handle on the calling thread and follows redirects itself, so the
 * bearer header is decided per hop by origin. Options must be set before Transfer::start, and
 * open_get returns only after the response head is known.
 */
#include "dorvik_enhanced_reader/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <arrow/buffer.h>
#include <fmt/format.h>

namespace dorvik_enhanced_reader::http {

namespace {

// Bytes the background transfer may hold ahead of the reader before it
// pauses, and the level below which it resumes.
constexpr std::size_t kQueueCap = 4u << 20;
// A gap between pause and resume: the transfer pauses at 4 MiB (4,194,304 bytes) queued and
// resumes only below 2 MiB. Without the gap it would toggle on every small read.
constexpr std::size_t kQueueLow = kQueueCap / 2;
// How often a reader waiting for data looks for a request to stop.
constexpr std::chrono::milliseconds kInterruptPoll{20};

// curl_global_init is not thread-safe, so it runs once, before either path creates its first
// handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_common_options(CURL* h, char* errbuf) {
  // Keeps libcurl from using signals for resolver time-outs, which a process with transfer threads
  // cannot rely on.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Both the first URL and every redirect target are limited to http and https; any other scheme
  // fails in libcurl.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
  // A stall (less than one byte a second for this long) ends the transfer;
  // a large download that keeps moving is never cut off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallTimeoutSecs);
  // The peer certificate must chain to a trusted root, and with 2 the host name must match it.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty variable counts as unset, leaving libcurl's default trust store in place.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, "dorvik");
  // libcurl fills this buffer only on some failures, so it starts empty; old text would otherwise
  // leak into error_text.
  errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
}

// libcurl's generic text for the code, followed by the buffer's detail in parentheses when that
// detail is non-empty and different, with trailing newlines removed.
std::string error_text(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  std::string detail = errbuf != nullptr ? errbuf : "";
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (!detail.empty() && detail != text) text += fmt::format(" ({})", detail);
  return text;
}

// The reason phrase of a status line "HTTP/1.1 404 Not Found"; empty for
// other header lines' callers to ignore.
bool parse_status_line(std::string_view line, std::string& reason) {
  // Returns true only for status lines. Example: "HTTP/1.1 404 Not Found\r\n" is trimmed, the
  // first space splits off "404 Not Found", and the second space gives reason "Not Found". "HTTP/2
  // 200" has no second space, so the reason is empty.
  if (!line.starts_with("HTTP/")) return false;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  reason = sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1));
  return true;
}

// Header callback for get; each status line overwrites the reason, so the last response's reason
// is kept.
size_t on_header_reason(char* data, size_t size, size_t nmemb, void* userdata) {
  const size_t n = size * nmemb;
  parse_status_line(std::string_view(data, n), *static_cast<std::string*>(userdata));
  return n;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      Origin o{scheme, host, port};
      for (auto* s : {&o.scheme, &o.host}) {
        std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
      }
      out = std::move(o);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// The built-in table is searched first, so a known code ignores the server's phrase. Examples:
// (404, "Nope") gives "404 Not Found", (599, "Odd") gives "599 Odd", and 599 alone gives "599".
std::string status_display(long code, std::string_view server_reason) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {511, "Network Authentication Required"},
  };
  for (const auto& [c, text] : kReasons) {
    if (c == code) return fmt::format("{} {}", code, text);
  }
  if (!server_reason.empty()) return fmt::format("{} {}", code, server_reason);
  return fmt::format("{}", code);
}

bool is_loopback_url(const std::string& url) {
  auto origin = origin_of(url);
  if (!origin) return false;
  std::string host = origin->host;
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// Bytes are read as unsigned, so UTF-8 bytes escape byte by byte. Example: "a b/." becomes
// "a%20b%2F%2E".
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Streaming transfers

class Transfer {
 public:
  // Owns one easy handle inside its own multi handle. It is filled with options before start, and
  // destroyed only after its thread has been joined.
  Transfer() : easy(curl_easy_init()), multi(curl_multi_init()) { errbuf[0] = '\0'; }
  // The thread must be woken and joined before the handles are removed and cleaned up, because
  // run() uses them until it returns.
  ~Transfer() {
    abort();
    if (thread.joinable()) thread.join();
    if (multi != nullptr && easy != nullptr && added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Must be called once, after every option is set. The thread captures `this`, which the
  // destructor's join keeps alive.
  void start() {
    curl_multi_add_handle(multi, easy);
    added = true;
    thread = std::thread([this] { run(); });
  }

  // Called by Close, by the destructor and by an interrupted reader, so it may run more than once.
  // The multi wakeup pulls run() out of curl_multi_poll so it sees `aborted` without waiting for
  // the poll time-out.
  void abort() {
    {
      std::lock_guard lock(mu);
      aborted = true;
      closed = true;
    }
    cv.notify_all();
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  // Waits on `lock` (of `mu`) until `ready()`. With a token the wait wakes
  // every kInterruptPoll to look at it, and on the token's own thread runs
  // the interrupt check (with `mu` released); false when the wait was given
  // up because the work is to stop.
  template <class Ready>
  bool wait(std::unique_lock<std::mutex>& lock, const dorvik_error::interrupt::Token* token, Ready ready) {
    if (token == nullptr) {
      cv.wait(lock, ready);
      return true;
    }
    // `ready` is tested before each poll, so a condition already met returns true even if the
    // token has been cancelled meanwhile.
    while (!ready()) {
      if (token->is_cancelled()) return false;
      // Only the scope's own thread runs requested(). `mu` is released during that check so the
      // transfer thread's callbacks are not held up, and `ready` is rechecked after relocking
      // because data may have arrived.
      if (dorvik_error::interrupt::owns(token)) {
        lock.unlock();
        const bool stop = dorvik_error::interrupt::requested();
        lock.lock();
        if (stop) return false;
        if (ready()) break;
      }
      cv.wait_for(lock, kInterruptPoll, ready);
    }
    return true;
  }

  // Runs on the transfer thread. Returning 0 after an abort makes libcurl fail the transfer. The
  // first body chunk publishes the head. A pause leaves the chunk with libcurl, which hands it
  // over again after resuming. The cap is checked before appending, so the queue can exceed it by
  // one chunk: for example 4 MiB − 1 byte queued plus a 16 KiB chunk.
  static size_t on_write(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t n = size * nmemb;
    std::lock_guard lock(t->mu);
    if (t->aborted) return 0;
    if (!t->head_ready) t->take_head();
    if (t->queued >= kQueueCap) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(data, n);
    t->queued += n;
    t->cv.notify_all();
    return n;
  }

  // Sees the status line of every response in the redirect chain, so `pending_reason` ends up
  // holding the final response's reason.
  static size_t on_header(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t n = size * nmemb;
    parse_status_line(std::string_view(data, n), t->pending_reason);
    return n;
  }

  // Called with `mu` held, on the transfer thread.
  void take_head() {
    // Runs at the first body chunk or at a successful end. By then redirects are done, so this is
    // the final status. An unknown length (-1) leaves content_length empty.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      content_length = static_cast<std::uint64_t>(length);
    }
    reason = pending_reason;
    head_ready = true;
    cv.notify_all();
  }

  // `mu` is released before libcurl is called, because on_write locks it: resuming or performing
  // while holding it would deadlock. The poll waits at most 1000 ms, and aborts and readers that
  // free queue room cut it short with curl_multi_wakeup.
  void run() {
    CURLcode code = CURLE_OK;
    std::string failure;
    for (;;) {
      bool resume = false;
      {
        std::lock_guard lock(mu);
        if (aborted) break;
        if (paused && queued < kQueueLow) {
          paused = false;
          resume = true;
        }
      }
      if (resume) curl_easy_pause(easy, CURLPAUSE_CONT);
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        failure = curl_multi_strerror(mc);
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        // The result of the DONE message is kept; a multi handle holding this one transfer reports
        // one.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        }
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    std::lock_guard lock(mu);
    // An abort overrides whatever libcurl reported, so readers see one fixed error text.
    if (!aborted) {
      result = code;
      if (code != CURLE_OK) error = failure.empty() ? error_text(code, errbuf) : failure;
      // Publishes the head of a successful response that had no body chunk (for example an empty
      // body). A failed transfer leaves head_ready false, which open_get turns into an error.
      if (!head_ready && code == CURLE_OK) take_head();
    } else {
      result = CURLE_ABORTED_BY_CALLBACK;
      error = "the download was aborted";
    }
    // Set last, after result and error, so any waiter that sees `done` also sees the final
    // outcome.
    done = true;
    cv.notify_all();
  }

  CURL* easy;
  CURLM* multi;
  bool added = false;
  char errbuf[CURL_ERROR_SIZE];
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  // Bytes of chunks.front() already handed to the reader.
  std::size_t front_offset = 0;
  // Unread bytes across the queue; this is what kQueueCap and kQueueLow are measured against.
  std::size_t queued = 0;
  bool head_ready = false;
  bool done = false;
  bool aborted = false;
  // Set together with `aborted` by abort(). Readers check it, and it is reported through closed().
  bool closed = false;
  // Set by on_write when it pauses libcurl, and cleared by run() when it resumes.
  bool paused = false;
  CURLcode result = CURLE_OK;
  std::string error;
  long status = 0;
  std::string reason;
  std::string pending_reason;  // transfer thread only
  std::optional<std::uint64_t> content_length;
};

HttpBody::HttpBody(std::unique_ptr<Transfer> transfer, std::shared_ptr<dorvik_error::interrupt::Token> token)
    : transfer_(std::move(transfer)), token_(std::move(token)) {}

HttpBody::~HttpBody() = default;  // the transfer aborts and joins its thread

// Always reports OK. Any later read fails with "read from a closed download".
arrow::Status HttpBody::Close() {
  transfer_->abort();
  return arrow::Status::OK();
}

bool HttpBody::closed() const {
  std::lock_guard lock(transfer_->mu);
  return transfer_->closed;
}

arrow::Result<int64_t> HttpBody::Tell() const { return position_; }

// Waits until there is data, an end or a close, then copies across chunks. Example: chunks "abc"
// and "de" with front_offset 1 and nbytes 3 copy "bc" (popping "abc") and then "d", leaving
// front_offset 1. Data still queued after a failure is handed out first; the transfer's error is
// returned only once nothing is left. A clean end returns 0.
arrow::Result<int64_t> HttpBody::ReadSome(int64_t nbytes, void* out) {
  if (nbytes <= 0) return 0;
  Transfer& t = *transfer_;
  auto* dest = static_cast<char*>(out);
  int64_t copied = 0;
  bool wake = false;
  {
    std::unique_lock lock(t.mu);
    if (!t.wait(lock, token_.get(), [&] { return t.closed || !t.chunks.empty() || t.done; })) {
      lock.unlock();
      // An interrupted read stops the download too, so the transfer thread does not keep filling a
      // queue no one reads.
      t.abort();
      return arrow::Status::Cancelled(dorvik_error::interrupt::kMessage);
    }
    // Checked before copying, so bytes queued before Close are not returned.
    if (t.closed) return arrow::Status::IOError("read from a closed download");
    while (!t.chunks.empty() && copied < nbytes) {
      std::string& front = t.chunks.front();
      const auto avail = static_cast<int64_t>(front.size() - t.front_offset);
      const int64_t take = std::min(avail, nbytes - copied);
      std::memcpy(dest + copied, front.data() + t.front_offset, static_cast<size_t>(take));
      copied += take;
      t.front_offset += static_cast<size_t>(take);
      t.queued -= static_cast<size_t>(take);
      if (t.front_offset == front.size()) {
        t.chunks.pop_front();
        t.front_offset = 0;
      }
    }
    if (copied == 0 && t.done && t.result != CURLE_OK) return arrow::Status::IOError(t.error);
    // A paused transfer goes on as soon as the queue has room again, not
    // only when a whole read has been served: a read larger than the queue
    // would otherwise wait for the transfer thread's poll time-out.
    wake = t.paused && t.queued < kQueueLow;
  }
  // The wakeup is sent outside `mu`; run() resumes only after taking the lock and seeing `paused`
  // with the queue below kQueueLow.
  if (wake) curl_multi_wakeup(t.multi);
  position_ += copied;
  return copied;
}

// Calls ReadSome until `nbytes` bytes arrive or the body ends, so a short count means the end or a
// deferred error. A cancellation is returned at once, even after some bytes were copied.
arrow::Result<int64_t> HttpBody::Read(int64_t nbytes, void* out) {
  auto* dest = static_cast<char*>(out);
  int64_t copied = 0;
  while (copied < nbytes) {
    auto n = ReadSome(nbytes - copied, dest + copied);
    if (!n.ok()) {
      // Bytes already taken are handed out; the error comes with the next read.
      if (copied > 0 && !n.status().IsCancelled()) break;
      return n.status();
    }
    if (*n == 0) break;
    copied += *n;
  }
  return copied;
}

arrow::Result<std::shared_ptr<arrow::Buffer>> HttpBody::Read(int64_t nbytes) {
  ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::AllocateResizableBuffer(std::max<int64_t>(nbytes, 0)));
  ARROW_ASSIGN_OR_RAISE(int64_t n, Read(nbytes, buffer->mutable_data()));
  // The buffer is shrunk only when less than half of it was filled. Example: for nbytes 1000, n
  // 300 shrinks it, while n 600 keeps the capacity.
  ARROW_RETURN_NOT_OK(buffer->Resize(n, /*shrink_to_fit=*/n < nbytes / 2));
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

// A non-2xx status is not an error here; the caller gets the status and the body and decides.
std::expected<StreamResponse, std::string> open_get(const std::string& url) {
  global_init();
  // c_str() would cut the URL at the NUL, so such a URL is rejected outright.
  if (url.find('\0') != std::string::npos) return std::unexpected("the URL holds a NUL byte");
  auto t = std::make_unique<Transfer>();
  if (t->easy == nullptr || t->multi == nullptr) return std::unexpected("could not create an HTTP transfer");
  CURL* h = t->easy;
  apply_common_options(h, t->errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  t->start();

  // The token is taken on the calling thread and given to the body, so reads made later, from any
  // thread, stay bound to this scope.
  std::shared_ptr<dorvik_error::interrupt::Token> token = dorvik_error::interrupt::token();
  StreamResponse response;
  {
    std::unique_lock lock(t->mu);
    if (!t->wait(lock, token.get(), [&] { return t->head_ready || t->done; })) {
      // Returning destroys `t`, and its destructor aborts the transfer and joins the thread.
      return std::unexpected(std::string(dorvik_error::interrupt::kMessage));  // `t` aborts as it goes
    }
    // A transfer that is done without a head failed, because run() publishes the head only on
    // success.
    if (!t->head_ready) return std::unexpected(t->error);
    response.status = t->status;
    response.reason = t->reason;
    response.content_length = t->content_length;
  }
  response.body = std::make_shared<HttpBody>(std::move(t), std::move(token));
  return response;
}

// ---------------------------------------------------------------------------
// Whole-body requests

namespace {

// Called by the client while a whole-body request runs on the calling thread:
// a request to stop (interrupt scope) aborts the transfer.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which get maps to the
  // interrupt message.
  return dorvik_error::interrupt::requested() ? 1 : 0;
}

size_t append_body(char* data, size_t size, size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * nmemb);
  return size * nmemb;
}

}  // namespace

// Redirects are followed here rather than by libcurl (FOLLOWLOCATION is 0), so whether to send the
// bearer is decided for each hop. The easy handle is reused across hops. A CR, LF or NUL in the
// token would break the header line, so such tokens are rejected before any request.
std::expected<Response, std::string> get(const std::string& url, const GetOptions& options) {
  global_init();
  if (url.find('\0') != std::string::npos) return std::unexpected("the URL holds a NUL byte");
  if (options.bearer_token) {
    for (char c : *options.bearer_token) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return std::unexpected("the API key holds characters that cannot be sent in a header");
      }
    }
  }
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected("could not create an HTTP transfer");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE];
  apply_common_options(h, errbuf);
  // The request carries no header of this system's own but the bearer.
  curl_easy_setopt(h, CURLOPT_USERAGENT, static_cast<const char*>(nullptr));
  std::string body;
  std::string reason;
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_reason);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reason);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const std::optional<Origin> first = origin_of(url);
  std::string current = url;
  // Hop 0 is the first request. A redirect arriving at hop 10 fails, so at most 10 redirects (11
  // requests) are made.
  for (long hop = 0;; ++hop) {
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, &curl_slist_free_all);
    if (options.bearer_token && first && origin_of(current) == first) {
      // Plain http to a host that is not loopback is an error, not a request sent without the key.
      if (first->scheme == "http" && !is_loopback_url(current)) {
        return std::unexpected("refusing to send the API key over plain http to a host that is not loopback");
      }
      const std::string line = "Authorization: Bearer " + *options.bearer_token;
      headers.reset(curl_slist_append(nullptr, line.c_str()));
    }
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Cleared on each hop so a redirect response's body and reason do not mix into the final ones.
    body.clear();
    reason.clear();
    errbuf[0] = '\0';
    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string(dorvik_error::interrupt::kMessage));
    // Detached before `headers` frees the list at the end of this iteration, so the handle never
    // points at freed memory.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // The target libcurl would have followed, or null when there is no Location. The string
    // belongs to the handle, so it is copied at 1133 before the next perform.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (code != CURLE_OK) {
      // A final answer outside 2xx whose body could not be read is that
      // answer, with an empty body.
      const bool redirect = status >= 300 && status < 400 && location != nullptr;
      // A failure after a final non-2xx status (for example while reading its body) still returns
      // that status with an empty body. A 2xx, a redirect or a failure with no status at all is an
      // error.
      if (status != 0 && (status < 200 || status >= 300) && !redirect) {
        return Response{status, std::move(reason), std::string()};
      }
      return std::unexpected(error_text(code, errbuf));
    }
    // A 3xx without a Location (such as 304) falls through and is returned as the final response.
    if (status >= 300 && status < 400 && location != nullptr) {
      if (hop >= kMaxRedirects) {
        return std::unexpected(fmt::format("too many redirects (more than {})", kMaxRedirects));
      }
      std::string next = location;
      const auto scheme = origin_of(next);
      // A target that cannot be parsed, or uses another scheme, ends the request here instead of
      // inside libcurl.
      if (!scheme || (scheme->scheme != "http" && scheme->scheme != "https")) {
        return std::unexpected("redirected to a location that is not http(s)");
      }
      current = std::move(next);
      continue;
    }
    return Response{status, std::move(reason), std::move(body)};
  }
}

}  // namespace dorvik_enhanced_reader::http
