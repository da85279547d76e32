#pragma once
// The server thread of an HTTP or HTTPS binding: accepts connections on the binding's listener,
// spreads them over pollers running the HTTP request handler, collects the connections the
// pollers have finished with, keeps every configuration generation alive while a connection
// still uses it, writes the binding's status rows and stops gracefully or by force.
struct ServerRecord;

// Thread entry, started by the controller with thread_create(http_server_thread, record, 0).
// Talks to the controller only through the record's message queue and its Thread's stages.
// Ends with thread_exit on the record's Thread.
void http_server_thread(void* server_record);
