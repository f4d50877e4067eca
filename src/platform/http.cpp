// URL checks and failure wording shared by the HTTP client implementations. The parse is
// deliberately strict: a URL that one transport would quietly repair and another would
// refuse is refused here, before any request is built.
#include "platform/http.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.h"
#include "platform/http-internal.h"

namespace kvx::platform {

namespace detail {

namespace {

using ascii::isAlpha;
using ascii::isDigit;

// Both letter cases count. checkEscapes calls this on both digits of an escape before it passes
// them to hexValue.
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that isHex accepts, because anything outside '0'-'9' and 'a'-'f' falls
// through to the upper-case formula. 'c' gives 12.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool hasControlByte(std::string_view s) {
    // Iterating as unsigned char matters: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative and count as below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Selects how strict checkEscapes is. Host and Zone also restrict which characters may appear and
// which bytes may be escaped; for the other parts only the form of each escape is checked.
enum class Part { Path, Host, Zone, UserPassword, Fragment };

// Characters that a host (or an IPv6 zone) may hold unescaped.
bool allowedInHost(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '-': case '_': case '.': case '~':
        return true;
    default:
        return false;
    }
}

std::string escapeError(std::string_view s) { return "invalid URL escape " + quote(s); }

// Checks the percent escapes of one part of a URL (and, for a host, its characters).
// Returns the reason for refusing it, or "" when it is fine.
std::string checkEscapes(std::string_view s, Part part) {
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '%') {
            // The bounds test comes first so that a cut-off escape such as "%4" at the end is
            // refused without reading past the view; substr then clips the quoted text to what is
            // there.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
                return escapeError(s.substr(i, 3));
            std::string_view esc = s.substr(i, 3);
            // The two digits form one byte: "%41" gives 4 << 4 | 1 = 0x41.
            int v = hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]);
            // In a host only non-ASCII bytes and the '%' itself may be escaped.
            if (part == Part::Host && hexValue(s[i + 1]) < 8 && esc != "%25") return escapeError(esc);
            // A zone may escape a space or a character that could also stand there unescaped:
            // "%20" and "%41" pass, "%2F" is refused because '/' is not in the host set.
            if (part == Part::Zone && esc != "%25" && v != ' ' && !allowedInHost(static_cast<char>(v)))
                return escapeError(esc);
            i += 3;
            continue;
        }
        // Raw bytes from 0x80 up are let through, so a host written in UTF-8 passes this check.
        if ((part == Part::Host || part == Part::Zone) && static_cast<unsigned char>(c) < 0x80 && !allowedInHost(c))
            return "invalid character " + quote(s.substr(i, 1)) + " in host name";
        ++i;
    }
    return "";
}

// Takes the text from the colon on, colon included. Both "" and a bare ":" are valid; hostPort
// later fills in the scheme's default port for either.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
        if (!isDigit(c)) return false;
    return true;
}

std::string checkHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        // An IPv6 literal has colons of its own, so the port is looked for only behind the closing
        // bracket.
        size_t close = host.rfind(']');
        if (close == std::string_view::npos) return "missing ']' in host";
        std::string_view colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort)) return fmt::format("invalid port {} after host", quote(colonPort));
        // The zone starts at its "%25" and ends before the ']'. "[fe80::1%25en0]:80" is checked as
        // "[fe80::1" (Host), "%25en0" (Zone) and "]:80" (Host), since the zone permits escapes
        // that the address does not.
        size_t zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            if (auto r = checkEscapes(host.substr(0, zone), Part::Host); !r.empty()) return r;
            if (auto r = checkEscapes(host.substr(zone, close - zone), Part::Zone); !r.empty()) return r;
            return checkEscapes(host.substr(close), Part::Host);
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort)) return fmt::format("invalid port {} after host", quote(colonPort));
    }
    return checkEscapes(host, Part::Host);
}

// '%' is let through here without a look at its digits, so parseMain runs checkEscapes on the same
// text afterwards. '@' can occur because the authority is split at its last '@'.
bool validUserinfo(std::string_view s) {
    for (char c : s) {
        if (isAlpha(c) || isDigit(c)) continue;
        switch (c) {
        case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
        case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
            continue;
        default:
            return false;
        }
    }
    return true;
}

// Splits the part before '#'. Returns the reason for refusing it, or "".
std::string parseMain(std::string_view raw, UrlParts& u) {
    if (hasControlByte(raw)) return "net/url: invalid control character in URL";
    if (raw == "*") {
        u.path = "*";
        return "";
    }
    // The scheme: letters first, then letters, digits, '+', '-', '.' up to the ':'.
    std::string_view rest = raw;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return "missing protocol scheme";
            // Stored in lower case, which lets checkSendable, hostPort and sameOrigin compare
            // schemes with plain ==.
            u.scheme = ascii::lower(raw.substr(0, i));
            rest = raw.substr(i + 1);
        }
        break;
    }
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
        u.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Without a leading '/' there is no authority. "localhost:8080/api" ends here with scheme
    // "localhost" and path "8080/api", parses without error, and is turned down later by
    // checkSendable.
    if (rest.empty() || rest[0] != '/') {
        if (!u.scheme.empty()) {
            u.path = std::string(rest);  // opaque: "mailto:x", or "host:port" read as a scheme
            return "";
        }
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
            return "first path segment in URL cannot contain colon";
    }
    if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        u.hasAuthority = true;
        // The last '@' separates userinfo from host, so in "a@b@h" the host is "h". The host is
        // checked first, and its error is the one reported when both are bad.
        size_t at = authority.rfind('@');
        std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
        if (auto r = checkHost(host); !r.empty()) return r;
        u.host = std::string(host);
        if (at != std::string_view::npos) {
            std::string_view info = authority.substr(0, at);
            if (!validUserinfo(info)) return "net/url: invalid userinfo";
            if (auto r = checkEscapes(info, Part::UserPassword); !r.empty()) return r;
            u.userinfo = std::string(info);
            u.hasUserinfo = true;
        }
    }
    // What remains here is the path alone; the query was cut off above and is stored without an
    // escape check.
    if (auto r = checkEscapes(rest, Part::Path); !r.empty()) return r;
    u.path = std::string(rest);
    return "";
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    // Walks the bytes and decodes UTF-8 by hand, so that the result is printable, well-formed text
    // whatever bytes come in.
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed multi-byte sequence stays as it is; a stray byte is escaped.
        size_t len = (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
        if (ok && len == 3) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);  // overlong, surrogate
        }
        if (ok && len == 4) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            // After 0xf0 a second byte below 0x90 would be overlong; after 0xf4 one from 0x90 up
            // would lie beyond U+10FFFF.
            ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
        }
        // Only the lead byte is consumed. The bytes after it are examined afresh, so a valid
        // character following a broken sequence is kept.
        if (!ok) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        if (len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));  // C1 control
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

Expected<UrlParts> parseUrl(const std::string& url) {
    UrlParts u;
    std::string_view raw = url;
    size_t hash = raw.find('#');
    // Without a '#', hash is npos and substr takes the whole URL. The main part is checked before
    // the fragment, and its errors quote only the text before the '#'.
    std::string_view main = raw.substr(0, hash);
    if (auto r = parseMain(main, u); !r.empty())
        return Error(fmt::format("parse {}: {}", quote(main), r));
    if (hash != std::string_view::npos) {
        std::string_view frag = raw.substr(hash + 1);
        std::string r = hasControlByte(frag) ? "net/url: invalid control character in URL"
                                             : checkEscapes(frag, Part::Fragment);
        if (!r.empty()) return Error(fmt::format("parse {}: {}", quote(raw), r));
        u.fragment = std::string(frag);
    }
    // A space is refused anywhere: in a path or query it would reach the request line
    // unescaped on one transport and be refused by another.
    if (raw.find(' ') != std::string_view::npos)
        return Error(fmt::format("parse {}: invalid character \" \" in URL", quote(raw)));
    return u;
}

std::string redactUrl(const std::string& url) {
    auto u = parseUrl(url);
    if (!u || !u->hasUserinfo) return url;
    size_t colon = u->userinfo.find(':');
    if (colon == std::string::npos) return url;
    std::string out = url;
    // parseMain stores userinfo undecoded, which is why it can be found again literally in the
    // URL.
    size_t at = out.find(u->userinfo + "@");
    if (at == std::string::npos) return url;
    out.replace(at, u->userinfo.size() + 1, u->userinfo.substr(0, colon) + ":***@");
    return out;
}

// Builds the start of a failure text: "POST" gives `Post "<url>"`. An empty method is handled
// apart because method[0] would be out of range.
std::string failurePrefix(std::string_view method, const std::string& url) {
    std::string m = method.empty() ? std::string() : std::string(1, method[0]) + ascii::lower(method.substr(1));
    return m + " " + quote(redactUrl(url));
}

std::string hostPort(const UrlParts& url) {
    std::string_view host = url.host;
    size_t bracket = host.rfind(']');
    size_t colon = host.rfind(':');
    // A colon inside the brackets belongs to the address: in "[::1]" the last colon comes before
    // the ']', so there is no port and the result for http is "[::1]:80".
    bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    if (hasPort && colon + 1 < host.size()) return std::string(host);
    // "h:" has the colon but no digits; the colon is cut off so that the default port is not
    // appended after a second one.
    if (hasPort) host = host.substr(0, colon);
    return fmt::format("{}:{}", host, url.scheme == "https" ? 443 : 80);
}

// Refuses what parseUrl accepts as a URL but HTTP cannot send: other schemes, a relative path
// (empty scheme) and a URL without a host.
Expected<void> checkSendable(const UrlParts& url) {
    if (url.scheme != "http" && url.scheme != "https")
        return Error(fmt::format("unsupported protocol scheme {}", quote(url.scheme)));
    if (url.host.empty()) return Error("http: no Host in request URL");
    return {};
}

// Stops at the first bad header. The error names the header but leaves out its value, which may be
// a credential.
Expected<void> checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
    auto isTokenChar = [](char c) {
        return isAlpha(c) || isDigit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    for (const auto& [name, value] : headers) {
        bool nameOk = !name.empty();
        for (char c : name) nameOk = nameOk && isTokenChar(c);
        if (!nameOk) return Error(fmt::format("net/http: invalid header field name {}", quote(name)));
        // A CR or LF in a value would end the header line and let the rest be read as further
        // headers. Tab is permitted, and so are bytes from 0x80 up.
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return Error(fmt::format("net/http: invalid header field value for {}", quote(name)));
    }
    return {};
}

namespace {

// Host (lower case) and port (digits without leading zeros) of a URL's authority.
std::pair<std::string, std::string> hostAndPort(const UrlParts& url) {
    const std::string hp = hostPort(url);
    // hostPort's result ends in ":port", so the last colon is the right one even for an IPv6 host.
    const size_t colon = hp.rfind(':');
    std::string port = hp.substr(colon + 1);
    // Strips leading zeros but keeps one digit: "0080" becomes "80". For "000" the search gives
    // npos, and the minimum with size - 1 leaves "0".
    port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    return {ascii::lower(hp.substr(0, colon)), port};
}

bool isFollowedStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.hasAuthority && b.hasAuthority && hostAndPort(a) == hostAndPort(b);
}

std::string resolveLocation(const UrlParts& base, std::string_view location) {
    const size_t colon = location.find(':');
    const size_t slash = location.find('/');
    // A colon before any slash marks an absolute URL, which is returned untouched and judged by
    // parseUrl in nextHop.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
        return std::string(location);
    if (location.substr(0, 2) == "//") return base.scheme + ":" + std::string(location);
    // base.host still carries its port, so a relative redirect stays on the same port. Userinfo is
    // not carried over.
    const std::string origin = base.scheme + "://" + base.host;
    if (!location.empty() && location[0] == '/') return origin + std::string(location);
    const std::string path = base.path.empty() ? "/" : base.path;
    if (!location.empty() && location[0] == '?') return origin + path + std::string(location);
    // Replaces everything after the last '/' of the base path: base "/a/b" with location "c" gives
    // "/a/c". The base query is dropped.
    return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

// Decides what follows one answer. `request` is the original request, `method` the one used on the
// current hop, and `followed` the number of redirects already taken. The early returns of an
// untouched `next` leave the 3xx as the caller's answer.
NextHop nextHop(const HttpRequest& request, const UrlParts& current, std::string_view method, int followed,
                int status, const std::optional<std::string>& location) {
    NextHop next;
    if (!isFollowedStatus(status) || !location || location->empty()) return next;
    // Anything that may change the terminal's state is sent at most twice.
    const bool plainGet = (request.method == "GET" || request.method == "HEAD") && request.body.empty();
    if (!plainGet && followed >= 1) return next;
    next.urlText = resolveLocation(current, *location);
    auto parts = parseUrl(next.urlText);
    if (!parts) {
        next.action = NextHop::Action::Fail;
        next.cause = fmt::format("failed to parse Location header {}: {}", quote(*location), parts.error().text());
        return next;
    }
    // Every hop so far had the request's origin, so `current` stands for it.
    if (!sameOrigin(*parts, current)) return next;
    if (followed >= kMaxRedirects) {
        next.action = NextHop::Action::Fail;
        next.cause = std::string(kTooManyRedirects);
        return next;
    }
    next.action = NextHop::Action::Follow;
    next.url = std::move(*parts);
    next.method = std::string(method);
    // As browsers do; 307 and 308 exist to keep the method and body.
    if (status != 307 && status != 308 && method != "HEAD") {
        next.method = "GET";
        next.dropBody = true;
    }
    return next;
}

// Returns false once a byte had to be left out, which tells a body of exactly kMaxAnswerBytes
// (true) from one a single byte longer (false). The part that fits is appended in either case.
bool appendAnswer(std::string& body, std::string_view data) {
    const size_t room = body.size() < kMaxAnswerBytes ? kMaxAnswerBytes - body.size() : 0;
    const size_t take = std::min(room, data.size());
    // Grown by hand so that the buffer stops at the limit instead of doubling past it.
    if (body.size() + take > body.capacity())
        body.reserve(std::min(kMaxAnswerBytes, std::max(body.capacity() * 2, body.size() + take)));
    body.append(data.data(), take);
    return take == data.size();
}

}  // namespace detail

Expected<void> validateUrl(const std::string& url) {
    auto parts = detail::parseUrl(url);
    if (!parts) return parts.error();
    return {};
}

}  // namespace kvx::platform
