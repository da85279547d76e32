/*
 * Holds constant text only, with no code that prints or chooses it. The support block is one
 * string that ends its own last line, while the tips are separate strings in an indexable table
 * and stop without a newline, so whoever prints a tip has to end the line. Both are inline
 * constants, so several source files can include the header and share one definition of each.
 */
#pragma once
// Fixed texts of the server's start banner: the support block and the tip table.
#include <array>
#include <cstddef>

// Adjacent literals join into a single string, so each line carries its own "\n" and its two-space
// indent; a dropped "\n" would run two lines together.
inline constexpr const char* ENGINE_SUPPORT_TEXT =
    "  Free community support for Zarnevo is offered in the user forums and on the\n"
    "  mailing list listed on the project's web site; questions, answers and sample\n"
    "  configurations are collected there.\n"
    "  Guaranteed support, with response times set in a contract, is available from\n"
    "  Tamberlyn Works, the maker of Zarnevo.  Ask Tamberlyn Works for its support plans.\n";

// Each entry has the same shape: a question opening with "...", a blank line made by "\n\n", then
// an indented body. The count 13 is part of the type: a fourteenth text does not compile, but
// removing one without lowering the count leaves a null pointer in the last place. A comma lost
// between two entries does the same, because the two texts join into one tip and the table comes
// up one short.
inline constexpr std::array<const char*, 13> ENGINE_TIPS = {
    "...Zarnevo supports physical and virtual symbolic links?\n\n"
    "  A symbolic link is a small file that names a redirect target, or, when its\n"
    "  first line reads \"<virtual link>\", a MimeTypes entry that hands the request\n"
    "  to a module.  Samples are in the examples folder of the document root; they\n"
    "  have the \".sym\" extension.",
    "...Zarnevo reloads its configuration file automatically when it changes?\n\n"
    "  Edit the file while the server runs: the new configuration is phased in for\n"
    "  new connections while open connections finish on the old one, which is\n"
    "  phased out when its last connection ends.",
    "...Zarnevo can write its request logs to an ODBC data source?\n\n"
    "  Set LogDatabase in the BaseServer section.  Because the rows go to a\n"
    "  database, several servers can log to one place and be reported on together.",
    "...Zarnevo has built-in debugging functions?\n\n"
    "  Every part of the server was tested with its own checks while it was built,\n"
    "  and the result is a server that keeps running when its clients misbehave.",
    "...Zarnevo supports SSL through OpenSSL?\n\n"
    "  HTTPS bindings use the OpenSSL libraries, which are a separate package.  Give\n"
    "  a binding its certificate and key files and set its Protocol to HTTPS.",
    "...Zarnevo is configured securely as delivered?\n\n"
    "  The shipped configuration listens on the local machine only and serves just\n"
    "  the sample site.  Open it to the network when you have reviewed it.",
    "...Zarnevo is a dynamic library that other products can embed?\n\n"
    "  The server core runs inside a host program through a small interface of\n"
    "  fourteen functions, so any product can carry a web server of its own.",
    "...Zarnevo is free to use?\n\n"
    "  You may run it on as many machines as you like, for any purpose.",
    "...Zarnevo has a module server?\n\n"
    "  Heavy processing such as scripting engines can run on other computers: remote\n"
    "  modules log in to the module server and carry out the requests it hands them.",
    "...Zarnevo uses a tree-style configuration file?\n\n"
    "  Sections in square brackets are nested by indentation, and every key = value\n"
    "  line belongs to the section above it.  \"//\" starts a comment.",
    "...Zarnevo balances its own connections?\n\n"
    "  Each binding spreads its connections over several worker threads and starts a\n"
    "  new one only when the least loaded worker is busy, so small loads stay light.",
    "...Zarnevo is HTTP/1.1 compliant?\n\n"
    "  HTTP/1.1 clients get keep-alive connections and chunked module answers.\n"
    "  HTTP/1.0 clients, which send no Host header, are served through the\n"
    "  DefaultVirtualHost.",
    "...Zarnevo selects the site by virtual host?\n\n"
    "  The Host header of each request chooses the virtual host, so one address and\n"
    "  port can serve many sites, each with its own document root.",
};
