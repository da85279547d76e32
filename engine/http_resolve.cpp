#include "engine/http.h"

#include "engine/context.h"
#include "engine/http_internal.h"
#include "engine/server_config.h"
#include "platform/files.h"
#include "support/ascii.h"
#include "support/dir.h"
#include "support/map.h"
#include "support/mem.h"
#include "support/poller.h"
#include "support/socket.h"
#include "support/url.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

using namespace http_internal;

namespace {

void set_uri(HttpRequest* r, const std::string& uri)
{
    free(r->uri);
    r->uri = mem_copy_text(uri);
}

void set_physical_path(HttpRequest* r, const std::string& path)
{
    free(r->physical_path);
    r->physical_path = mem_copy_text(path);
    r->script_name = nullptr;
}

std::string native_path(std::string path)
{
    path_to_backslashes(path.data());
    return path;
}

bool method_in(const char* method, std::initializer_list<const char*> list)
{
    for (const char* m : list)
        if (ascii_casecmp(method, m) == 0)
            return true;
    return false;
}

// The Referer rule: a path below the top folder needs a Referer whose host is the virtual host.
bool referer_allows(const HttpRequest* r)
{
    std::string_view uri(r->uri);
    if (!uri.empty() && uri[0] == '/')
        uri.remove_prefix(1);
    size_t stop = uri.find_first_of("/?");
    if (stop == std::string_view::npos || uri[stop] != '/')
        return true;
    const char* referer = http_header_value(r, "Referer");
    if (!referer)
        return false;
    UrlParts* parts = url_parse(referer);
    bool same = parts && ascii_casecmp(parts->host, r->vhost_key) == 0;
    url_parts_free(parts);
    return same;
}

// A link file has opened: a virtual link hands the request to a MimeTypes entry, any other first
// line is the target of a redirect.
int follow_link(ClientExt* x, HttpRequest* r, FILE* fp, const std::string& link_path,
                const std::string& folder_path, const std::string& requested,
                std::string_view rest)
{
    EngineContext* context = context_of(r);
    char* first = file_getline(fp);
    if (first && ascii_ncasecmp(first, "<virtual link>", 14) == 0) {
        char* key = file_getline(fp);
        file_close_limited(context, fp);
        set_uri(r, requested);
        MapEntry* e = key ? map_get(r->vhost->mime_types, key) : nullptr;
        free(key);
        free(first);
        auto* mime = e ? static_cast<MimeType*>(e->value) : nullptr;
        if (!mime || mime->handler_kind == MIME_HANDLER_SERVER)
            return answer_error(x, r, short_version(r), 419, "Symbolic Link Error");
        set_physical_path(r, folder_path);
        r->mime_key = e->key;
        r->mime = mime;
        wait_for(x, POLLER_WAIT_WRITABLE, now_seconds() + 10);
        set_state(x, HttpState::ServeFile);
        return 1;
    }
    file_close_limited(context, fp);
    std::string target = first ? first : "";
    free(first);
    // A target holding a control byte would put its own lines into the answer's head.
    for (unsigned char ch : target)
        if (ch < 0x20 || ch == 0x7F) {
            set_uri(r, requested);
            return answer_error(x, r, short_version(r), 419, "Symbolic Link Error");
        }
    set_uri(r, requested);
    set_physical_path(r, link_path);
    link_redirect(r, target.c_str(), rest);
    return answer_prepared(x, r, 301);
}

// What resolution has found out about the request so far, handed from step to step.
struct Resolution {
    const char* version;   // the short version for error answers
    std::string requested; // the canonical URI as requested, before an alias is taken off
    std::string uri;       // the URI below the base folder
    bool aliased;          // an alias matched: the requested URI is put back once found
    bool links;            // the virtual host follows link files
    size_t path_length;    // the part of `uri` that names the file (without query or link ext)
    std::string base;      // the base folder (DocumentRoot or the alias's folder)
    std::string physical;  // the base folder with the path below it, in native form
    std::string folder;    // `physical` as a folder, ending in '/'
};

// A step that has not answered lets the next one run.
constexpr int NEXT_STEP = -1;

// Only GET and POST in HTTP/1.0 or 1.1 are served; the other known methods are not implemented.
int accept_method_and_version(ClientExt* x, HttpRequest* r)
{
    if (!method_in(r->method, {"GET", "POST"})) {
        if (method_in(r->method, {"HEAD", "PUT", "DELETE", "TRACE", "OPTIONS", "CONNECT"}))
            return answer_error(x, r, "1.0", 501, "Not Implemented");
        return answer_error(x, r, "1.0", 400, "Bad Request");
    }
    if (ascii_casecmp(r->version, "HTTP/1.0") != 0 && ascii_casecmp(r->version, "HTTP/1.1") != 0)
        return answer_error(x, r, "1.0", 505, "HTTP Version Not Supported");
    return NEXT_STEP;
}

// Every later step sees the canonical path, so no request leaves its folder.
int make_canonical(ClientExt* x, HttpRequest* r, Resolution& s)
{
    s.uri = r->uri;
    if (!http_canonical_uri(s.uri))
        return answer_error(x, r, s.version, 400, "Bad Request");
    if (s.uri != r->uri)
        set_uri(r, s.uri);
    return NEXT_STEP;
}

// The virtual host, and its Referer rule.
int choose_vhost(ClientExt* x, HttpRequest* r, Resolution& s)
{
    r->vhost = find_vhost(r, &r->vhost_key);
    if (!r->vhost)
        return answer_error(x, r, s.version, 404, "Not Found");
    if ((r->vhost->constrain_rule & CONSTRAIN_REFERER) && !referer_allows(r))
        return answer_error(x, r, s.version, 403, "Forbidden");
    return NEXT_STEP;
}

// Alias: the first entry (in map order) that the path begins with, as a whole segment, gives the
// base folder and is taken off the URI; else the base folder is the DocumentRoot.
void apply_alias(HttpRequest* r, Resolution& s)
{
    const VirtualHost* v = r->vhost;
    std::string& uri = s.uri;
    s.requested = uri;
    s.aliased = false;
    r->base_folder = v->document_root;
    size_t skip = uri[0] == '/' ? 1 : 0;
    for (uint32_t i = 0; v->aliases && i < v->aliases->count; ++i) {
        const MapEntry* e = v->aliases->entries[i];
        size_t n = strlen(e->key);
        if (uri.size() - skip < n || ascii_ncasecmp(uri.c_str() + skip, e->key, n) != 0)
            continue;
        char after = uri.c_str()[skip + n];
        if (after != '/' && after != '?' && after != 0)
            continue;
        uri.erase(0, skip + n);
        r->base_folder = static_cast<const char*>(e->value);
        s.aliased = true;
        set_uri(r, uri);
        break;
    }
}

// The path below the base folder (a path naming a link file by its extension is taken without
// it), and the physical path and folder it names.
void make_physical_path(HttpRequest* r, Resolution& s)
{
    const VirtualHost* v = r->vhost;
    const std::string& uri = s.uri;
    s.path_length = uri.find('?');
    if (s.path_length == std::string::npos)
        s.path_length = uri.size();

    s.links = !(v->constrain_rule & CONSTRAIN_NO_LINKS);
    if (s.links && s.path_length > 0) {
        size_t cut = uri.find_last_of("./", s.path_length - 1);
        size_t from = cut == std::string::npos ? 0 : cut + 1;
        if (has_link_extension(std::string_view(uri).substr(from, s.path_length - from),
                               v->symlink_ext))
            s.path_length = cut == std::string::npos ? 0 : cut;
    }

    s.base = r->base_folder;
    s.physical = s.base;
    if (!ends_with_separator(s.physical))
        s.physical += '/';
    size_t start = (!uri.empty() && uri[0] == '/') ? 1 : 0;
    if (s.path_length > start)
        s.physical.append(uri, start, s.path_length - start);
    s.physical = native_path(std::move(s.physical));
    s.folder = s.physical;
    if (!ends_with_separator(s.folder))
        s.folder += '/';
}

// The request is served from `path` (state 7), which `file` holds open: the answer is made from the
// same descriptor in this call.
int found(Connection* c, ClientExt* x, HttpRequest* r, const Resolution& s,
          const std::string& path, FilesHandle file, const FilesStamp& stamp)
{
    if (s.aliased)
        set_uri(r, s.requested);
    set_physical_path(r, path);
    wait_for(x, POLLER_WAIT_WRITABLE, x->deadline);
    set_state(x, HttpState::ServeFile);
    return serve_found_file(c, x, r, file, stamp);
}

// The physical path as a regular file, else the first AutoSearch name in it as a folder.
int find_file(Connection* c, ClientExt* x, HttpRequest* r, const Resolution& s)
{
    FilesStamp stamp;
    FilesHandle file = file_open_limited_handle(context_of(r), s.physical.c_str(), &stamp);
    if (file != FILES_NO_HANDLE)
        return found(c, x, r, s, s.physical, file, stamp);
    const VirtualHost* v = r->vhost;
    for (uint32_t i = 0; v->auto_search && i < v->auto_search->count; ++i) {
        std::string candidate =
            native_path(s.folder + static_cast<const char*>(v->auto_search->entries[i]->value));
        file = file_open_limited_handle(context_of(r), candidate.c_str(), &stamp);
        if (file != FILES_NO_HANDLE)
            return found(c, x, r, s, candidate, file, stamp);
    }
    return NEXT_STEP;
}

// Whether a path's last name ends with '.' and the link extension (an empty extension matches
// nothing).
bool names_link_file(std::string_view path, const char* ext)
{
    size_t n = ext ? strlen(ext) : 0;
    if (n == 0 || path.size() < n + 1)
        return false;
    std::string_view tail = path.substr(path.size() - n - 1);
    return tail[0] == '.' && ascii_ncasecmp(tail.data() + 1, ext, n) == 0;
}

// A link file on the way to the path: from the deepest folder up to the base folder, the name
// with the link extension, then the bare name when it ends with the link extension itself, as a
// regular file. Any other file is no link: its first line is never read as a target.
int find_link_file(ClientExt* x, HttpRequest* r, const Resolution& s)
{
    if (!s.links)
        return NEXT_STEP;
    const std::string& uri = s.uri;
    size_t b = s.base.size();
    if (b > 0 && is_separator(s.base[b - 1]))
        --b;
    const char* ext = r->vhost->symlink_ext;
    std::string p = s.folder.substr(0, s.folder.size() - 1);
    while (p.size() > b) {
        std::string tried;
        FILE* fp = nullptr;
        if (ext && *ext) {
            tried = p + "." + ext;
            fp = file_open_limited(context_of(r), tried.c_str());
        }
        if (!fp && names_link_file(p, ext)) {
            tried = p;
            fp = file_open_limited(context_of(r), tried.c_str());
        }
        if (fp) {
            // The part of the request below the link, for the redirect.
            size_t below = p.size() - b;
            if (!uri.empty() && uri[0] != '/')
                below = below > 0 ? below - 1 : 0;
            std::string_view rest =
                below <= uri.size() ? std::string_view(uri).substr(below) : std::string_view{};
            return follow_link(x, r, fp, tried, s.folder, s.requested, rest);
        }
        size_t sep = p.find_last_of("/\\");
        p.resize(sep == std::string::npos || sep < b ? b : sep);
    }
    return NEXT_STEP;
}

// The folder's listing page where listings are allowed, else 404.
int list_folder(ClientExt* x, HttpRequest* r, const Resolution& s)
{
    if (s.aliased)
        set_uri(r, s.requested);
    DirListing* d = dir_new();
    bool listed = d && dir_set_path(d, s.folder.c_str()) &&
                  !(r->vhost->constrain_rule & CONSTRAIN_NO_LISTING) && dir_read(d);
    int result;
    if (listed) {
        set_physical_path(r, d->path);
        listing_answer(r, d);
        result = answer_prepared(x, r, 200);
    } else {
        result = answer_error(x, r, s.version, 404, "Not Found");
    }
    dir_free(d);
    return result;
}

} // namespace

namespace http_internal {

int resolve(Connection* c, ClientExt* x, HttpRequest* r)
{
    // The received bytes are done with; the buffer is kept for the answer.
    stream_clear(r->output);
    int answered = accept_method_and_version(x, r);
    if (answered != NEXT_STEP)
        return answered;
    Resolution s{};
    s.version = short_version(r);
    if ((answered = make_canonical(x, r, s)) != NEXT_STEP)
        return answered;
    if ((answered = choose_vhost(x, r, s)) != NEXT_STEP)
        return answered;
    apply_alias(r, s);
    make_physical_path(r, s);
    if ((answered = find_file(c, x, r, s)) != NEXT_STEP)
        return answered;
    if ((answered = find_link_file(x, r, s)) != NEXT_STEP)
        return answered;
    return list_folder(x, r, s);
}

} // namespace http_internal
