/*
 * Turns a client's request into a start of the one configured interpreter. cfml_start reads the
 * type, variables and body lines from the reply in that order, lets cfml_variables rewrite the
 * query, and hands the result to the CGI runner's parser and launcher. Names are decoded only for
 * comparing; the pairs that are kept are copied raw, so their encoding survives.
 */
#include "modules/cfml/cfml.h"

#include "modules/client/client.h"
#include "support/ascii.h"
#include "support/url.h"

#include <cstdlib>
#include <cstring>

namespace {

std::string decoded_text(const std::string& raw)
{
    MemFile* m = url_decode(raw.c_str());
    if (!m)
        return {};
    std::string out(reinterpret_cast<const char*>(m->buffer), m->size);
    mem_free(m);
    return out;
}

std::string encoded_text(const std::string& text)
{
    char* e = url_encode(text.data(), text.size());
    std::string out = e ? e : "";
    std::free(e);
    return out;
}

} // namespace

std::string cfml_query_string(const std::string& query, const std::string& script_name)
{
    std::string out;
    size_t at = 0;
    // The <= gives an empty query one pass with an empty piece, which is skipped.
    // "a=1&Template=x&b=2" leaves "a=1&b=2", to which the runner's own pair is added.
    while (at <= query.size()) {
        size_t amp = query.find('&', at);
        if (amp == std::string::npos)
            amp = query.size();
        std::string piece = query.substr(at, amp - at);
        std::string name = decoded_text(piece.substr(0, piece.find('=')));
        // A client never chooses the template: the runner's own pair is the only one.
        if (!piece.empty() && ascii_casecmp(name.c_str(), "template") != 0) {
            if (!out.empty())
                out += '&';
            out += piece;
        }
        at = amp + 1;
    }
    if (!out.empty())
        out += '&';
    return out + "template=" + encoded_text(script_name);
}

std::string cfml_variables(const char* variables)
{
    QueryParam* pairs = query_params_parse_text(variables);
    // The whole query is encoded once more because it becomes a single value in the variable line;
    // cgi_request_parse undoes just this outer layer.
    std::string query = encoded_text(cfml_query_string(query_param_value(pairs, "QUERY_STRING"),
                                                       query_param_value(pairs, "SCRIPT_NAME")));
    std::string out;
    bool replaced = false;
    for (QueryParam* p = pairs; p; p = p->next) {
        if (!out.empty())
            out += '&';
        out += p->raw_name;
        out += '=';
        const char* name = reinterpret_cast<const char*>(p->decoded_name->buffer);
        // Only the first match is replaced. The size test comes before memcmp, which would
        // otherwise read past a shorter name.
        bool is_query = !replaced && p->decoded_name->size == 12 && memcmp(name, "QUERY_STRING", 12) == 0;
        out += is_query ? query : std::string(p->raw_value);
        replaced = replaced || is_query;
    }
    query_params_free(pairs);
    if (!replaced)
        out += (out.empty() ? "QUERY_STRING=" : "&QUERY_STRING=") + query;
    return out;
}

void* cfml_start(void* context, const char*, MemFile* reply)
{
    auto* runner = static_cast<CfmlRunner*>(context);
    std::free(mem_getline(reply)); // the type: every request runs the interpreter
    char* variables = mem_getline(reply);
    std::string line = cfml_variables(variables);
    std::free(variables);
    CgiRequest* request = cgi_request_parse(line.c_str(), runner->cgi.path);
    char* body = mem_getline(reply);
    // cgi_launch takes over the body and frees it on every path, so it is not freed here.
    ChildTransaction* t = cgi_launch(&runner->cgi, SPAWN_HANDLE, runner->program, nullptr, request, body);
    cgi_request_free(request);
    return t;
}
