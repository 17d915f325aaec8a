// The module of sources on a server, loaded only for a recording there:
// objects read by HTTP range requests through libcurl (signed for S3),
// each reading thread on a connection of its own that it keeps alive, and
// one thread fetching ahead what readers will ask for soon, many requests
// at once. Every request after the first asks for the first answer's
// ETag: the bytes read are of one version of the object, or the read fails.
#include "sources/remote_module.h"
#include "sources/s3.h"
#include "sources/urls.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct Remote {
  std::string url;    // as requested
  std::string shown;  // as lines show it: without user information
  bool s3 = false;    // each request signed as access says
  S3Access access;
  std::string etag;
  uint64_t size = 0;
  // Where noting, the ranges read so far, each as first byte and end:
  // kept beside the reads, not part of what the object is.
  mutable std::atomic<bool> noting{false};
  mutable std::mutex notedLock;
  mutable std::vector<std::pair<uint64_t, uint64_t>> noted;
};

namespace {

// A transient fault is tried again, at most this many times and for this
// long in all, waiting twice as long each time.
const int mostTries = 5;
const double triesWithin = 30, firstWait = 0.1;

struct Reply {
  long status = 0;
  CURLcode code = CURLE_OK;
  std::string etag, contentRange, curlError;
  std::string errorBody;  // an error's body, its start: S3 names its code there
  char *into = nullptr;
  uint64_t room = 0, got = 0;
  bool overflow = false;  // more body than asked for
};

size_t takeBody(char *data, size_t size, size_t count, void *to)
{
  Reply &reply = *static_cast<Reply *>(to);
  size_t bytes = size * count;
  if (reply.status == 0 || reply.status / 100 != 2) {
    // A body of an error page: not the object's.
    reply.errorBody.append(
        data, std::min<size_t>(bytes, 4096 - std::min<size_t>(4096, reply.errorBody.size())));
    return bytes;
  }
  if (bytes > reply.room - reply.got) {
    reply.overflow = true;
    return 0;  // ends the transfer
  }
  memcpy(reply.into + reply.got, data, bytes);
  reply.got += bytes;
  return bytes;
}

// The value of header name in line, where line is that header.
bool headerValue(std::string_view line, std::string_view name, std::string &value)
{
  if (line.size() <= name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0 ||
      line[name.size()] != ':')
    return false;
  line.remove_prefix(name.size() + 1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
    line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
    line.remove_suffix(1);
  value = std::string(line);
  return true;
}

size_t takeHeader(char *data, size_t size, size_t count, void *to)
{
  Reply &reply = *static_cast<Reply *>(to);
  std::string_view line(data, size * count);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response (after a redirect, or a 100): its own headers.
    reply.etag.clear();
    reply.contentRange.clear();
    size_t space = line.find(' ');
    reply.status =
        space == std::string_view::npos ? 0 : atol(std::string(line.substr(space + 1, 3)).c_str());
  }
  headerValue(line, "ETag", reply.etag);
  headerValue(line, "Content-Range", reply.contentRange);
  return size * count;
}

// Where libcurl takes the CA certificates from: as the curl tool does, the
// file CURL_CA_BUNDLE names, else SSL_CERT_FILE, else the system's store.
const char *caBundle()
{
  const char *bundle = getenv("CURL_CA_BUNDLE");
  return bundle && *bundle ? bundle : getenv("SSL_CERT_FILE");
}

// libcurl's own start, once, before any thread uses it.
void startCurl()
{
  static std::once_flag started;
  std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// This thread's connection: kept alive from request to request.
CURL *threadHandle()
{
  startCurl();
  thread_local std::unique_ptr<CURL, void (*)(CURL *)> handle(curl_easy_init(), curl_easy_cleanup);
  return handle.get();
}

// Sets curl up for one request for size bytes at offset into into (the
// first request of an object asks for its first byte, without If-Match);
// headers is the request's list, freed by the caller after it.
void setUpRequest(CURL *curl, const Remote &remote, uint64_t offset, uint64_t size, char *into,
                  bool first, Reply &reply, char *errors, curl_slist *&headers)
{
  reply.into = into;
  reply.room = size;
  *errors = '\0';
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_URL, remote.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // A server that stops sending mid-body is a transient fault, not a hang.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 20L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  if (const char *bundle = caBundle())
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
  std::string range = std::to_string(offset) + "-" + std::to_string(offset + size - 1);
  curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  headers = remote.s3 ? signS3Request(remote.access, nullptr) : nullptr;
  if (!first && !remote.etag.empty())
    headers = curl_slist_append(headers, ("If-Match: " + remote.etag).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, takeHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, takeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
}

// What a finished request's handle tells of it.
void finishReply(CURL *curl, CURLcode code, const char *errors, Reply &reply)
{
  reply.code = code;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.curlError = *errors ? errors : curl_easy_strerror(code);
}

// One request on this thread's connection.
Reply request(const Remote &remote, uint64_t offset, uint64_t size, char *into, bool first)
{
  Reply reply;
  CURL *curl = threadHandle();
  if (!curl) {
    reply.code = CURLE_OUT_OF_MEMORY;
    return reply;
  }
  curl_easy_reset(curl);
  char errors[CURL_ERROR_SIZE];
  curl_slist *headers;
  setUpRequest(curl, remote, offset, size, into, first, reply, errors, headers);
  finishReply(curl, curl_easy_perform(curl), errors, reply);
  curl_slist_free_all(headers);
  return reply;
}

// Whether an answer is of the version the first one was, as its ETag says:
// a server that does not honour If-Match still names what it sends.
bool sameVersion(const Remote &remote, const Reply &reply)
{
  return reply.etag.empty() || reply.etag == remote.etag;
}

bool transientStatus(long status)
{
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool transientCode(CURLcode code)
{
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

double now()
{
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return at.tv_sec + at.tv_nsec / 1e9;
}

// The tries of one request: whether another may follow a transient fault,
// after waiting for it.
struct Tries {
  int made = 1;
  double started = now(), wait = firstWait;
  bool another()
  {
    if (made >= mostTries || now() - started + wait > triesWithin)
      return false;
    timespec left{time_t(wait), long((wait - time_t(wait)) * 1e9)};
    while (nanosleep(&left, &left) != 0)
      ;
    wait *= 2;
    ++made;
    return true;
  }
};

std::string statusText(const Reply &reply)
{
  static const std::map<long, const char *> reasons = {
      {400, "Bad Request"},         {401, "Unauthorized"},
      {403, "Forbidden"},           {404, "Not Found"},
      {405, "Method Not Allowed"},  {410, "Gone"},
      {412, "Precondition Failed"}, {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},   {500, "Internal Server Error"},
      {502, "Bad Gateway"},         {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  auto reason = reasons.find(reply.status);
  std::string text = std::to_string(reply.status) +
                     (reason != reasons.end() ? std::string(" ") + reason->second : "");
  // S3's own code for it (NoSuchKey, SignatureDoesNotMatch), where given.
  size_t code = reply.errorBody.find("<Code>"), end = reply.errorBody.find("</Code>");
  if (code != std::string::npos && end != std::string::npos && end > code + 6 && end - code < 80)
    text += " (" + reply.errorBody.substr(code + 6, end - code - 6) + ")";
  return text;
}

// The first and last byte and the object's size that a Content-Range of
// "bytes FIRST-LAST/SIZE" gives; false where it gives other.
bool rangeOf(const std::string &contentRange, uint64_t &first, uint64_t &last, uint64_t &size)
{
  unsigned long long a, b, c;
  char end;
  if (sscanf(contentRange.c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &c, &end) != 3)
    return false;
  first = a, last = b, size = c;
  return first <= last && last < size;
}

// ---- Reads ahead -----------------------------------------------------------
//
// Ranges a reader will ask for soon, fetched by one thread of libcurl's
// multi interface, many at once over connections it keeps, while the
// jobs work on what came before: on a server far away, a request's
// latency is hidden behind the others'. What a fetch holds waits for its
// reads; a fetch that fails leaves the range to a read of its own, which
// tries again.

struct Fetch {
  const Remote *remote;
  uint64_t offset, size;
  std::unique_ptr<char[]> data;
  Reply reply;
  char errors[CURL_ERROR_SIZE];
  curl_slist *headers = nullptr;
  bool done = false, whole = false;  // under fetchLock
};

std::mutex fetchLock;
std::condition_variable fetchDone;
std::vector<std::shared_ptr<Fetch>> fetchesToStart, fetchesHeld;  // under fetchLock
uint64_t fetchedBytes = 0;  // held or to start, under fetchLock
int wakeFetcher[2] = {-1, -1};

// Bytes fetched ahead and not yet read, at most: what a listing reads
// while a request waits for its answer to begin, so that the latency is
// hidden. A server on the same network answers within a few milliseconds
// and needs the least; one far away up to the most.
const uint64_t leastFetchedBytes = 8 << 20, mostFetchedBytes = 32 << 20;
const double listedBytesPerSecond = 1 << 30;  // about the most a listing takes
uint64_t fetchBound = leastFetchedBytes;      // under fetchLock
double secondsToAnswer = 0;                   // a running mean, on the fetching thread

// Fetches in flight at once, at most: each holds a connection and
// libcurl's buffers; the rest wait their turn.
const size_t mostFetching = 64;

void fetchAhead()
{
  CURLM *multi = curl_multi_init();
  size_t fetching = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(fetchLock);
      size_t started = 0;
      for (; started < fetchesToStart.size() && fetching < mostFetching; ++started) {
        std::shared_ptr<Fetch> &fetch = fetchesToStart[started];
        CURL *curl = curl_easy_init();
        fetchesHeld.push_back(fetch);
        if (!curl) {
          fetch->done = true;  // read as any range is
          continue;
        }
        setUpRequest(curl, *fetch->remote, fetch->offset, fetch->size, fetch->data.get(), false,
                     fetch->reply, fetch->errors, fetch->headers);
        curl_easy_setopt(curl, CURLOPT_PRIVATE, fetch.get());
        curl_multi_add_handle(multi, curl);
        ++fetching;
      }
      fetchesToStart.erase(fetchesToStart.begin(), fetchesToStart.begin() + started);
    }
    fetchDone.notify_all();
    int running;
    curl_multi_perform(multi, &running);
    int left;
    bool finished = false;
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      CURL *curl = message->easy_handle;
      Fetch *fetch;
      curl_easy_getinfo(curl, CURLINFO_PRIVATE, &fetch);
      finishReply(curl, message->data.result, fetch->errors, fetch->reply);
      double answered = 0;  // seconds to the answer's first byte
      if (curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME, &answered) == CURLE_OK &&
          answered > 0)
        secondsToAnswer += (answered - secondsToAnswer) / 8;
      curl_multi_remove_handle(multi, curl);
      curl_easy_cleanup(curl);
      curl_slist_free_all(fetch->headers);
      uint64_t first, last, total;
      bool whole = fetch->reply.code == CURLE_OK && fetch->reply.status == 206 &&
                   rangeOf(fetch->reply.contentRange, first, last, total) &&
                   first == fetch->offset && fetch->reply.got == fetch->size &&
                   total == fetch->remote->size && sameVersion(*fetch->remote, fetch->reply);
      --fetching;
      finished = true;
      std::lock_guard<std::mutex> lock(fetchLock);
      fetch->whole = whole;
      fetch->done = true;
      fetchBound =
          std::max(leastFetchedBytes,
                   std::min(mostFetchedBytes, uint64_t(secondsToAnswer * listedBytesPerSecond)));
      fetchDone.notify_all();
    }
    if (finished)
      continue;  // room for fetches waiting their turn
    curl_waitfd wake = {wakeFetcher[0], CURL_WAIT_POLLIN, 0};
    curl_multi_wait(multi, &wake, 1, 1000, nullptr);
    char drained[64];
    if (wake.revents & CURL_WAIT_POLLIN)
      while (read(wakeFetcher[0], drained, sizeof drained) == ssize_t(sizeof drained))
        ;
  }
}

// The fetch that picks chooses among those held or waiting their turn,
// once it is done; null where there is none. Under lock, on fetchLock.
template <class Picks>
std::shared_ptr<Fetch> doneFetch(std::unique_lock<std::mutex> &lock, const Picks &picks)
{
  std::shared_ptr<Fetch> fetch;
  for (const auto *fetches : {&fetchesHeld, &fetchesToStart}) {
    auto found = std::find_if(fetches->begin(), fetches->end(), picks);
    if (!fetch && found != fetches->end())
      fetch = *found;
  }
  if (fetch)
    fetchDone.wait(lock, [&fetch] { return fetch->done; });
  return fetch;
}

// Lets a fetch's memory go, once: another read may have waited for it too.
void letGo(const std::shared_ptr<Fetch> &fetch)
{
  auto held = std::find(fetchesHeld.begin(), fetchesHeld.end(), fetch);
  if (held == fetchesHeld.end())
    return;
  fetchesHeld.erase(held);
  fetchedBytes -= fetch->size;
}

// What a fetch gives of size bytes at offset of remote: false where none
// holds them, or the one that did failed or was taken.
bool readFetched(const Remote &remote, uint64_t offset, uint64_t size, char *into)
{
  std::unique_lock<std::mutex> lock(fetchLock);
  std::shared_ptr<Fetch> fetch = doneFetch(lock, [&](const std::shared_ptr<Fetch> &candidate) {
    return candidate->remote == &remote && candidate->offset <= offset &&
           offset + size <= candidate->offset + candidate->size && candidate->data;
  });
  if (!fetch || !fetch->data)
    return false;
  if (fetch->whole)
    memcpy(into, fetch->data.get() + (offset - fetch->offset), size);
  // Read to its end, or failed: its memory goes.
  if (!fetch->whole || offset + size == fetch->offset + fetch->size)
    letGo(fetch);
  return fetch->whole;
}

bool takeFetched(const Remote &remote, uint64_t offset, uint64_t size,
                 std::unique_ptr<char[]> &data, uint64_t &capacity)
{
  if (size == 0)
    return false;
  std::unique_lock<std::mutex> lock(fetchLock);
  std::shared_ptr<Fetch> fetch = doneFetch(lock, [&](const std::shared_ptr<Fetch> &candidate) {
    return candidate->remote == &remote && candidate->offset == offset && size <= candidate->size &&
           candidate->data;
  });
  if (!fetch || !fetch->whole || !fetch->data) {
    if (fetch)
      letGo(fetch);
    return false;  // another took it, or it failed: read as any range is
  }
  data = std::move(fetch->data);
  capacity = fetch->size;
  letGo(fetch);
  return true;
}

uint64_t fetchedUpTo(const Remote &remote, uint64_t offset)
{
  std::lock_guard<std::mutex> lock(fetchLock);
  for (const auto *fetches : {&fetchesHeld, &fetchesToStart})
    for (const auto &fetch : *fetches)
      if (fetch->remote == &remote && fetch->offset <= offset &&
          offset < fetch->offset + fetch->size)
        return fetch->offset + fetch->size;
  return 0;
}

bool fetchSoon(const Remote &remote, uint64_t offset, uint64_t size)
{
  if (offset >= remote.size || size == 0)
    return true;  // nothing to fetch
  size = std::min(size, remote.size - offset);
  std::lock_guard<std::mutex> lock(fetchLock);
  for (const auto *fetches : {&fetchesHeld, &fetchesToStart})
    for (const auto &fetch : *fetches)
      if (fetch->remote == &remote && fetch->offset <= offset &&
          offset + size <= fetch->offset + fetch->size && fetch->data)
        return true;  // asked for already
  if (fetchedBytes + size > fetchBound)
    return false;
  static std::once_flag started;
  bool startedNow = false;
  std::call_once(started, [&startedNow] {
    startCurl();
    startedNow = pipe2(wakeFetcher, O_CLOEXEC | O_NONBLOCK) == 0;
    // The stop signals are the main thread's, as the workers leave them.
    sigset_t mainOnly, before;
    sigemptyset(&mainOnly);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGALRM})
      sigaddset(&mainOnly, signo);
    pthread_sigmask(SIG_BLOCK, &mainOnly, &before);
    if (startedNow) {
      std::thread fetcher(fetchAhead);
      pthread_setname_np(fetcher.native_handle(), "tarnwick-fetch");
      fetcher.detach();
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  });
  if (wakeFetcher[0] < 0)
    return false;
  auto fetch = std::make_shared<Fetch>();
  fetch->remote = &remote;
  fetch->offset = offset;
  fetch->size = size;
  fetch->data.reset(new (std::nothrow) char[size]);
  if (!fetch->data)
    return false;
  fetchesToStart.push_back(fetch);
  fetchedBytes += size;
  char wake = 1;
  (void)!write(wakeFetcher[1], &wake, 1);
  return true;
}

std::shared_ptr<Remote> openRemote(const std::string &url, std::string &why)
{
  // One object a URL for the whole run: every reader of it, and every
  // SQLite connection to it, reads the version the first request met.
  static std::mutex openedLock;
  static std::map<std::string, std::shared_ptr<Remote>> opened;
  std::lock_guard<std::mutex> lock(openedLock);
  auto found = opened.find(url);
  if (found != opened.end())
    return found->second;
  auto remote = std::make_shared<Remote>();
  remote->url = url;
  remote->shown = shownName(url);
  remote->s3 = isS3(url);
  if (remote->s3 && !s3Location(url, remote->url, remote->access, why))
    return nullptr;
  // Its first byte, which gives its size and ETag.
  char first;
  Reply reply;
  for (Tries tries;;) {
    reply = request(*remote, 0, 1, &first, true);
    bool transient =
        reply.code != CURLE_OK ? transientCode(reply.code) : transientStatus(reply.status);
    if (!transient || !tries.another())
      break;
  }
  uint64_t a, b;
  if (reply.code != CURLE_OK && !(reply.code == CURLE_WRITE_ERROR && reply.overflow)) {
    why = reply.curlError;
    return nullptr;
  }
  if (reply.status == 206 && rangeOf(reply.contentRange, a, b, remote->size) && a == 0) {
    // The object as the first response gave it.
  } else if (reply.status == 416) {
    // An empty object: S3 answers a range on it so.
    remote->size = 0;
    if (reply.contentRange != "bytes */0") {
      why = statusText(reply);
      return nullptr;
    }
  } else if (reply.status == 200 && reply.got == 0 && !reply.overflow) {
    remote->size = 0;  // an empty object, as nginx answers a range on it
  } else if (reply.status == 200) {
    why = "the server ignores range requests: not read";
    return nullptr;
  } else if (reply.status == 206) {
    why = "the server answers another range than the one asked for: not read";
    return nullptr;
  } else {
    why = statusText(reply);
    return nullptr;
  }
  remote->etag = reply.etag;
  opened.emplace(url, remote);
  return remote;
}

uint64_t remoteSize(const Remote &remote)
{
  return remote.size;
}

uint64_t readRemote(const Remote &remote, uint64_t offset, uint64_t size, char *into)
{
  if (offset >= remote.size || size == 0)
    return 0;
  size = std::min(size, remote.size - offset);
  if (remote.noting) {
    std::lock_guard<std::mutex> lock(remote.notedLock);
    if (!remote.noted.empty() && remote.noted.back().second == offset)
      remote.noted.back().second = offset + size;
    else
      remote.noted.emplace_back(offset, offset + size);
  }
  if (readFetched(remote, offset, size, into))
    return size;
  uint64_t done = 0;
  std::string lastError;
  for (Tries tries; done < size;) {
    Reply reply = request(remote, offset + done, size - done, into + done, false);
    uint64_t a, b, total;
    if (reply.status == 412)
      throw SourceFailure(remote.shown, "changed while it was being listed");
    if (reply.status == 206 && (!rangeOf(reply.contentRange, a, b, total) || a != offset + done))
      throw SourceFailure(remote.shown, "the server answers another range than the one asked for");
    if (reply.status == 206 && (total != remote.size || !sameVersion(remote, reply)))
      throw SourceFailure(remote.shown, "changed while it was being listed");
    if (reply.status == 200 || reply.overflow)
      throw SourceFailure(remote.shown, "the server ignores range requests");
    done += reply.status == 206 ? reply.got : 0;
    if (reply.code == CURLE_OK && reply.status == 206 && done >= size)
      break;
    bool transient = reply.code != CURLE_OK ? transientCode(reply.code)
                     : reply.status == 206  ? true  // a short body: the rest is asked for
                                            : transientStatus(reply.status);
    lastError = reply.code != CURLE_OK ? reply.curlError : statusText(reply);
    if (!transient)
      throw SourceFailure(remote.shown, lastError);
    if (!tries.another())
      throw SourceFailure(remote.shown,
                          lastError + " (tried " + std::to_string(tries.made) + " times)");
  }
  return done;
}

bool listRemote(const std::string &prefix, std::vector<std::string> &names, std::string &why)
{
  if (!isS3(prefix)) {
    why = "a web server's directory cannot be listed";
    return false;
  }
  size_t slash = prefix.find('/', 5);
  std::string keyPrefix = slash == std::string::npos ? "" : prefix.substr(slash + 1);
  std::string continuation;
  do {
    Remote listing;
    listing.s3 = true;
    if (!s3ListLocation(prefix, continuation, listing.url, listing.access, why))
      return false;
    listing.shown = prefix;
    CURL *curl = threadHandle();
    if (!curl) {
      why = "out of memory";
      return false;
    }
    curl_easy_reset(curl);
    // A page of keys: a few hundred KiB at most.
    std::vector<char> page(4 << 20);
    Reply reply;
    char errors[CURL_ERROR_SIZE];
    curl_slist *headers;
    setUpRequest(curl, listing, 0, page.size(), page.data(), true, reply, errors, headers);
    curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
    finishReply(curl, curl_easy_perform(curl), errors, reply);
    curl_slist_free_all(headers);
    if (reply.code != CURLE_OK || reply.status != 200) {
      why = reply.code != CURLE_OK ? reply.curlError : statusText(reply);
      return false;
    }
    std::vector<std::string> keys =
        s3ListedKeys(std::string(page.data(), reply.got), keyPrefix, continuation);
    names.insert(names.end(), keys.begin(), keys.end());
  } while (!continuation.empty());
  return true;
}

void noteReads(const Remote &remote)
{
  remote.noting = true;
}

int copyOfNoted(const Remote &remote, std::string &why)
{
  remote.noting = false;
  int copy = memfd_create("tarnwick-noted", MFD_CLOEXEC);
  if (copy < 0 || ftruncate(copy, off_t(remote.size)) != 0) {
    why = strerror(errno);
    if (copy >= 0)
      close(copy);
    return -1;
  }
  std::vector<char> block;
  try {
    for (const auto &range : remote.noted) {
      for (uint64_t at = range.first; at < range.second; at += block.size()) {
        block.resize(std::min<uint64_t>(range.second - at, 1 << 20));
        if (readRemote(remote, at, block.size(), block.data()) != block.size() ||
            pwrite(copy, block.data(), block.size(), off_t(at)) != ssize_t(block.size())) {
          why = "cannot copy what was read";
          close(copy);
          return -1;
        }
      }
    }
  } catch (const SourceFailure &e) {
    why = e.reason;
    close(copy);
    return -1;
  }
  return copy;
}

const RemoteModule module = {openRemote,  remoteSize, readRemote, fetchSoon,  fetchedUpTo,
                             takeFetched, listRemote, noteReads,  copyOfNoted};

}  // namespace

const RemoteModule *tarnwickRemoteModule()
{
  return &module;
}
