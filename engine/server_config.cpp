// The configuration model's records and their value functions.
#include "engine/server_config.h"

#include <cstdlib>
#include <cstring>

ServerMessage* server_message_new(uint32_t kind, void* payload)
{
    auto* message = static_cast<ServerMessage*>(std::malloc(sizeof(ServerMessage)));
    if (message) {
        message->kind = kind;
        message->payload = payload;
    }
    return message;
}

void* string_copy(void* string)
{
    return string ? strdup(static_cast<const char*>(string)) : nullptr;
}

void string_free(void* string)
{
    std::free(string);
}

void* mime_type_copy(void* mime_type)
{
    const auto* from = static_cast<const MimeType*>(mime_type);
    if (!from)
        return nullptr;
    auto* to = static_cast<MimeType*>(std::calloc(1, sizeof(MimeType)));
    if (!to)
        return nullptr;
    to->content_type = strdup(from->content_type ? from->content_type : "");
    to->handler_name = strdup(from->handler_name ? from->handler_name : "");
    to->handler_kind = from->handler_kind;
    if (!to->content_type || !to->handler_name) {
        mime_type_free(to);
        return nullptr;
    }
    return to;
}

void mime_type_free(void* mime_type)
{
    auto* m = static_cast<MimeType*>(mime_type);
    if (!m)
        return;
    std::free(m->content_type);
    std::free(m->handler_name);
    std::free(m);
}
