// The smart HTTP transport of a push through libcurl: the advertisement from info/refs, the
// request as one POST of a file (so its length is known before it is sent), and the logins:
// the git token where it may go, else the credential helpers once.
#include "git/push_http.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <cerrno>
#include <cstdio>

#include "base/libcurl.hpp"
#include "base/signals.hpp"
#include "error.hpp"
#include "git/credential.hpp"
#include "git/gx.hpp"
#include "git/net.hpp"
#include "git/transport.hpp"
#include "git/url.hpp"
#include "text.hpp"

namespace tolvo::git::push {

namespace {

using transport::idle_limit;

struct FileDeleter {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

/// Scheme, host and port of an http(s) URL, lower-cased; throws for anything curl cannot read.
libcurl::UrlParts origin_of(const std::string& url) {
    std::optional<libcurl::UrlParts> parts = libcurl::url_parts(url);
    if (!parts) throw Error(fmt::format("`{}` is not a git URL: it does not parse", redact_url(url)));
    parts->host = text::ascii_lower(parts->host);
    parts->port = text::ascii_lower(parts->port);
    return *parts;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::size_t feed(char* buffer, std::size_t size, std::size_t count, void* user) {
    return std::fread(buffer, size, count, static_cast<std::FILE*>(user)) * size;
}

int stop_requested(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return signals::work_stop_token().stop_requested() ? 1 : 0;
}

/// The user name and password sent with every request, and where they came from.
struct Login {
    enum class Source { Token, Helper };
    Source source = Source::Token;
    std::string user;
    std::string password;
};

/// What one exchange with the server brought back.
struct Response {
    long status = 0;
    std::string content_type;
    std::string effective_url;
};

class HttpConnection final : public Connection {
public:
    HttpConnection(git_repository* repo, std::string url)
        : repo_(repo), url_(std::move(url)), location_(url_), shown_(redact_url(url_)) {
        libcurl::start("pushing over HTTP");
        while (url_.ends_with('/')) url_.pop_back();
        origin_ = origin_of(url_);
        if (std::optional<std::string> token = net::git_token()) {
            // The host libcurl connects to must pass the rule as well as the host the text names.
            if (credential::token_refusal(url_, location_) ||
                (origin_.scheme != "https" && !libcurl::on_this_machine(url_))) {
                withheld_ = " — the git token is only sent over https";
            } else {
                login_ = Login{Login::Source::Token, "x-access-token", *token};
            }
        }
        advertise();
        request_.reset(std::tmpfile());
        if (!request_) throw IoError(errno).context("creating the push's request file");
    }

    void write(std::string_view bytes) override {
        if (std::fwrite(bytes.data(), 1, bytes.size(), request_.get()) != bytes.size()) {
            throw IoError(errno).context("writing the push's request file");
        }
    }

    void finish_request() override {
        if (std::fflush(request_.get()) != 0) throw IoError(errno).context("writing the push's request file");
        std::rewind(request_.get());
        body_.clear();
        pos_ = 0;
        Response r = perform(url_ + "/git-receive-pack", request_.get(), false);
        // A server may show its advertisement to anyone and want a login for the push itself.
        if (r.status == 401 && may_ask_helpers() && (login_ = ask_helpers())) {
            std::rewind(request_.get());
            body_.clear();
            r = perform(url_ + "/git-receive-pack", request_.get(), false);
        }
        check_status(r.status);
        if (r.content_type != "application/x-git-receive-pack-result") {
            throw Error(fmt::format("{} answered the push with `{}` instead of a report", shown_,
                                    r.content_type.empty() ? "no content type" : r.content_type));
        }
    }

    // Without commands the protocol over HTTP is simply not to send the request.
    void send_nothing() override {}

protected:
    std::size_t read_some(char* buffer, std::size_t size) override {
        std::size_t n = std::min(size, body_.size() - pos_);
        body_.copy(buffer, n, pos_);
        pos_ += n;
        return n;
    }

private:
    static constexpr std::string_view kInfoRefs = "/info/refs?service=git-receive-pack";

    /// GETs the advertisement (redirects followed; the credential helpers asked once when the
    /// server wants a login and there is no token) and reads up to its first ref line.
    void advertise() {
        Response r = get_info_refs();
        if (r.status == 401 && may_ask_helpers() && (login_ = ask_helpers())) {
            body_.clear();
            r = get_info_refs();
        }
        check_status(r.status);
        if (r.content_type != "application/x-git-receive-pack-advertisement") {
            throw Error(fmt::format("{} does not speak git's smart HTTP protocol (it answered `{}`)", shown_,
                                    r.content_type.empty() ? "no content type" : r.content_type));
        }
        pktline::Packet service = reader().next();
        if (service.kind != pktline::Packet::Kind::Data ||
            text::trim_end(service.payload) != "# service=git-receive-pack") {
            throw Error(fmt::format("{} sent no git-receive-pack advertisement", shown_));
        }
        if (reader().next().kind != pktline::Packet::Kind::Flush) {
            throw Error(fmt::format("{} sent a malformed advertisement", shown_));
        }
    }

    Response get_info_refs() {
        const std::string info = url_ + std::string(kInfoRefs);
        Response r = perform(info, nullptr, true);
        if (r.effective_url != info) adopt_redirect(r.effective_url);
        return r;
    }

    /// The request goes where the advertisement came from, but a login never to another
    /// origin (libcurl already kept it from the redirected GET).
    void adopt_redirect(const std::string& effective) {
        if (!effective.ends_with(kInfoRefs)) {
            throw Error(fmt::format("{} redirected to an address that is not a repository", shown_));
        }
        std::string base = effective.substr(0, effective.size() - kInfoRefs.size());
        bool token = login_ && login_->source == Login::Source::Token;
        if (!(origin_of(base) == origin_) || (token && credential::token_refusal(base, location_))) {
            if (login_) withheld_ = " — credentials are not sent after a redirect to another host";
            login_.reset();
        }
        url_ = base;
    }

    /// The helpers are asked once, and only when there is no token (withheld or not).
    bool may_ask_helpers() const { return !login_ && withheld_.empty() && !asked_helpers_; }

    /// The answer of the credential helpers `repo_`'s configuration names for the URL the
    /// server asked from; none when they have nothing.
    std::optional<Login> ask_helpers() {
        asked_helpers_ = true;
        std::optional<credential::Target> target = credential::target_of(url_);
        if (!target || repo_ == nullptr) return std::nullopt;
        Config config;
        if (git_repository_config_snapshot(config.out(), repo_) < 0) {
            git_error_clear();
            return std::nullopt;
        }
        std::optional<credential::Answer> answer = credential::ask(credential::helpers_for(config.get(), *target),
                                                                   *target);
        if (!answer) return std::nullopt;
        return Login{Login::Source::Helper, answer->username, answer->password};
    }

    void check_status(long status) const {
        if (status == 200) return;
        if (status == 401 || status == 403) {
            std::string hint = withheld_;
            if (hint.empty() && login_ && login_->source == Login::Source::Helper) {
                hint = " — the credential helper's login was refused";
            } else if (hint.empty() && !login_) {
                hint =
                    " — set TOLVO_GIT_TOKEN or GH_TOKEN to a token that may push, or configure a git credential "
                    "helper";
            }
            throw Error(fmt::format("authentication failed for {} (HTTP {}){}", shown_, status, hint));
        }
        throw Error(fmt::format("{} answered HTTP {}", shown_, status));
    }

    Response perform(const std::string& url, std::FILE* upload, bool follow) {
        libcurl::Easy curl(curl_easy_init());
        if (!curl) throw Error("cannot start libcurl");
        CURL* c = curl.get();
        char errbuf[CURL_ERROR_SIZE] = {0};
        libcurl::HeaderList headers;
        auto add_header = [&](const char* h) { headers.reset(curl_slist_append(headers.release(), h)); };
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_USERAGENT, "git/2.0 (tolvo/0.1.0)");
        // A proxy from the environment would see a plain-HTTP login meant for this machine.
        if (libcurl::on_this_machine(url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
        long idle_s = std::max<long>(1, static_cast<long>((idle_limit().count() + 999) / 1000));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle_limit().count()));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, idle_s);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_requested);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_);
        if (follow) {
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            // libcurl's default, stated: credentials never follow a redirect to another host.
            curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
        }
        if (login_) {
            curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(c, CURLOPT_USERNAME, login_->user.c_str());
            curl_easy_setopt(c, CURLOPT_PASSWORD, login_->password.c_str());
        }
        if (upload != nullptr) {
            long start = std::ftell(upload);
            std::fseek(upload, 0, SEEK_END);
            long end = std::ftell(upload);
            std::fseek(upload, start, SEEK_SET);
            add_header("Content-Type: application/x-git-receive-pack-request");
            add_header("Accept: application/x-git-receive-pack-result");
            add_header("Expect:");
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, feed);
            curl_easy_setopt(c, CURLOPT_READDATA, upload);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(end - start));
        }
        if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

        CURLcode rc = curl_easy_perform(c);
        if (rc == CURLE_OPERATION_TIMEDOUT) throw idle_error(shown_);
        if (rc == CURLE_ABORTED_BY_CALLBACK) throw stopped_error(shown_);
        if (rc != CURLE_OK) {
            throw Error(
                fmt::format("{}: {}", shown_, errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc)));
        }
        Response r;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        char* type = nullptr;
        curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
        if (type != nullptr) {
            std::string_view t = type;
            r.content_type = std::string(text::trim(t.substr(0, t.find(';'))));
        }
        char* last = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &last);
        r.effective_url = last != nullptr ? last : url;
        return r;
    }

    git_repository* repo_;
    std::string url_;
    std::string location_;  ///< as the person gave it, for the token's host rule
    std::string shown_;
    libcurl::UrlParts origin_;
    std::optional<Login> login_;
    std::string withheld_;  ///< why a login that exists is not sent, for the refusal's message
    bool asked_helpers_ = false;
    std::string body_;
    std::size_t pos_ = 0;
    std::unique_ptr<std::FILE, FileDeleter> request_;
};

}  // namespace

std::unique_ptr<Connection> connect_http(git_repository* repo, std::string url) {
    return std::make_unique<HttpConnection>(repo, std::move(url));
}

}  // namespace tolvo::git::push
