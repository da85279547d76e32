#pragma once
// The engine's control loop: watches the configuration file and applies it when it changes
// (servers for new bindings, new generations for every binding still named, stops for the others),
// keeps the log database connection and sends it the queued rows, and shuts every server down
// when a key arrives on "stdkbd".
struct EngineContext;

// Runs on the program thread until the server has shut down; returns 1 then. Every server thread
// has ended and the log queue has been flushed by the time it returns.
int configuration_controller(EngineContext* context);
