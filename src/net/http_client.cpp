/*
 * Runs one HTTP exchange per call on a fresh libcurl handle. httpDo turns the options into curl
 * settings, then blocks in curl_easy_perform while onBody feeds the sink and onProgress polls the
 * context. Both callbacks share a transfer record on httpDo's stack, where onBody notes why it
 * ended the body early, because curl's own code cannot tell. Afterwards httpDo picks the outcome
 * in a fixed order: sink error, early stop, context, timeout, then other transport failures.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/version.h"
#include "net/proxy.h"

namespace velmora {

const error httpStop = newError("http: body read stopped");

namespace {

// libcurl's global setup must be done once before handles are used; call_once makes concurrent
// first requests wait for it.
std::once_flag curlInit;

// Holds plain pointers into httpDo's frame and arguments, valid because the callbacks run inside
// curl_easy_perform.
struct transfer {
    CURL* curl = nullptr;
    const context* ctx = nullptr;
    const httpOptions* o = nullptr;
    bool started = false;
    error sinkErr;
    bool stopped = false;
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<transfer*>(userp);
    size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Claiming the whole chunk as consumed keeps curl going, so the exchange still ends normally
    // with its status.
    if (status != 200) return len;  // redirects and refusals: the status is the answer
    if (!t->started) {
        // onStart fires with the first chunk of a 200 reply, even when no sink is set; a 200 reply
        // without a body does not trigger it.
        t->started = true;
        if (t->o->onStart) {
            curl_off_t declared = -1;
            curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            t->o->onStart(declared);
        }
    }
    if (!t->o->sink) return len;
    if (error e = t->o->sink(std::string_view(data, len))) {
        if (e == httpStop)
            t->stopped = true;
        else
            t->sinkErr = e;
        // A count other than len makes curl fail with a write error; httpDo looks at stopped and
        // sinkErr before that code.
        return 0;  // ends the transfer
    }
    return len;
}

// A nonzero return aborts the transfer. curl calls this while no data flows too, so cancelling
// also ends a stalled request.
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<transfer*>(userp)->ctx->done() ? 1 : 0;
}

// Transport failures in the words the rest of the program (and networkFailure)
// expect of them.
std::string transportText(CURLcode rc, const char* detail, const std::string& host) {
    // The error buffer can stay empty on failure; curl's generic text for the code fills in.
    std::string d = detail && *detail ? detail : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST: return "dial tcp: lookup " + host + ": no such host";
        case CURLE_COULDNT_RESOLVE_PROXY: return "proxyconnect tcp: no such host: " + d;
        case CURLE_COULDNT_CONNECT: return "dial tcp: " + d;
        case CURLE_OPERATION_TIMEDOUT: return "i/o timeout: " + d;
        case CURLE_SSL_CONNECT_ERROR: return "tls handshake: " + d;
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return "tls: server key does not match the pinned key";
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return "unexpected EOF: " + d;
        default: return d;
    }
}

std::string base64(std::string_view bytes) {
    // Four characters per three bytes, rounded up, plus the NUL that EVP_EncodeBlock writes: 32
    // bytes need 44 + 1, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

long millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

result<httpResult> httpDo(const context& ctx, const std::string& url, const httpOptions& o) {
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (ctx.done()) return ctx.err();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owned(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    if (!owned) return newError("cannot start a request");
    CURL* c = owned.get();
    transfer t;
    t.curl = c;
    t.ctx = &ctx;
    t.o = &o;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string agent = std::string("Velmora/") + appVersion;
    // Go-style SOCKS5: the proxy resolves the host name.
    std::string proxy = o.proxy;
    if (proxy.rfind("socks5://", 0) == 0) proxy = "socks5h://" + proxy.substr(9);
    const std::string pinned = o.pin.empty() ? "" : "sha256//" + base64(o.pin);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (o.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    if (o.method == "POST" && o.body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    if (!o.body.empty()) {
        // curl keeps this pointer without copying, so the body must outlive the transfer. The
        // explicit size lets it contain NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
    }
    // release and reset pass the list through append without freeing it, since append returns the
    // head to keep.
    for (const auto& h : o.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
    // A header name without a value removes curl's own "Expect: 100-continue", which could delay
    // the body while curl waits for an answer.
    if (!o.body.empty()) headers.reset(curl_slist_append(headers.release(), "Expect:"));
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    // Set always: libcurl would otherwise take a proxy from the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    // "*" bypasses proxies for every host; the empty string keeps a no_proxy variable from
    // overriding the given proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.pin.empty() ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, o.pin.empty() ? "http,https" : "https");
    if (!o.pin.empty()) {
        curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        // The pinned key stands in for the certificate chain and the host name.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pinned.c_str());
        // The pin is only checked on a certificate: no suite that lets a server go without one.
        curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:!aNULL:!eNULL:!PSK:!SRP");
    }
    if (o.connectLimit.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(o.connectLimit));
    long total = millis(o.timeLimit);
    bool contextLimits = false;  // curl's limit is the context's deadline, which it may reach a moment early
    if (auto left = ctx.remaining()) {
        // At least 1 ms, because curl reads 0 as no limit. With a timeLimit of 5000 and 3000 left,
        // total becomes 3000 and contextLimits is true; with 8000 left, 5000 stays and it is
        // false.
        long l = std::max(1L, millis(std::chrono::duration_cast<std::chrono::milliseconds>(*left)));
        contextLimits = total <= 0 || l <= total;
        total = total > 0 ? std::min(total, l) : l;
    }
    if (total > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(c);

    httpResult r;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // curl gives the redirect target as an absolute URL even if the server sent a relative one, so
    // httpGet can request it directly.
    if (char* loc = nullptr; curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) r.location = loc;
    if (t.sinkErr) return t.sinkErr;
    if (t.stopped) return r;
    // A failure of another kind counts as the context's too once that has ended, so callers see
    // the cancellation and not its side effect.
    if (rc == CURLE_ABORTED_BY_CALLBACK || (rc != CURLE_OK && ctx.done()))
        return ctx.err() ? ctx.err() : contextCanceled;
    if (rc == CURLE_OPERATION_TIMEDOUT && contextLimits) return deadlineExceeded;
    if (rc != CURLE_OK) return newError(transportText(rc, errbuf, splitURL(url).host));
    return r;
}

}  // namespace velmora
