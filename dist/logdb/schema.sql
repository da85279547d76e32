-- The tables of the Zarnevo log database: one ServerLog row for every HTTP request the server
-- core has read, and ServerStatus rows for every binding and for the configuration controller
-- (at start, at regular intervals and at shut-down). Plain SQL that runs unchanged on SQLite and
-- on PostgreSQL; scripts/logdb.sh applies it. Running it again on a database that already holds
-- the tables changes nothing.
--
-- The server writes every text as it came (a client's User-Agent or Referer, byte for byte) and
-- never shortens one: a row with a text longer than its column is refused by a database that
-- checks the size (PostgreSQL does, SQLite does not), and the server reports that row as failed
-- and goes on. Absent texts are written as one blank. Times are UTC.

CREATE TABLE IF NOT EXISTS ServerLog (
    ServerLog_TS             TIMESTAMP     NOT NULL, -- when the row was made
    ServerLog_HostName       VARCHAR(255)  NOT NULL, -- the local host's name
    ServerLog_HostIP         VARCHAR(64)   NOT NULL, -- the local host's first address
    ServerLog_BindIP         VARCHAR(64)   NOT NULL, -- the binding's IP as configured
    ServerLog_BindName       VARCHAR(255)  NOT NULL, -- the binding's Name
    ServerLog_BindPort       INTEGER       NOT NULL,
    ServerLog_BindProtocol   INTEGER       NOT NULL, -- 1 HTTP, 2 HTTPS
    ServerLog_RemoteIPAddr   VARCHAR(64)   NOT NULL, -- the client's address
    ServerLog_RemoteUsername VARCHAR(255)  NOT NULL,
    ServerLog_VHost          VARCHAR(255)  NOT NULL, -- the virtual host chosen
    ServerLog_HTTPRequest    VARCHAR(8192) NOT NULL, -- method, URI and version
    ServerLog_HTTPMethod     VARCHAR(64)   NOT NULL,
    ServerLog_HTTPParsedPage VARCHAR(4096) NOT NULL, -- the file the request resolved to
    ServerLog_HTTPParsedPath VARCHAR(4096) NOT NULL, -- its path below the document root
    ServerLog_HTTPParsedExt  VARCHAR(255)  NOT NULL, -- the MIME key of the request
    ServerLog_HTTPVersion    VARCHAR(64)   NOT NULL,
    ServerLog_HTTPReferer    VARCHAR(4096) NOT NULL,
    ServerLog_HTTPUserAgent  VARCHAR(2048) NOT NULL,
    ServerLog_Response       INTEGER       NOT NULL, -- status code; 0 when none was decided
    ServerLog_Time           BIGINT        NOT NULL, -- milliseconds from arrival to the row
    ServerLog_Bytes          BIGINT        NOT NULL, -- bytes sent, response header included
    ServerLog_Completed      INTEGER       NOT NULL  -- 1 sent completely, 0 cut short
);

CREATE INDEX IF NOT EXISTS ServerLog_ByTime ON ServerLog (ServerLog_TS);
CREATE INDEX IF NOT EXISTS ServerLog_ByHost ON ServerLog (ServerLog_HostName, ServerLog_TS);
CREATE INDEX IF NOT EXISTS ServerLog_ByVirtualHost ON ServerLog (ServerLog_VHost, ServerLog_TS);
CREATE INDEX IF NOT EXISTS ServerLog_ByBinding ON ServerLog (ServerLog_BindName, ServerLog_TS);
CREATE INDEX IF NOT EXISTS ServerLog_ByResponse ON ServerLog (ServerLog_Response, ServerLog_TS);

CREATE TABLE IF NOT EXISTS ServerStatus (
    ServerStatus_TS             TIMESTAMP    NOT NULL,
    ServerStatus_HostName       VARCHAR(255) NOT NULL,
    ServerStatus_HostIP         VARCHAR(64)  NOT NULL,
    ServerStatus_BindIP         VARCHAR(64)  NOT NULL, -- "127.0.0.1" for the controller
    ServerStatus_BindName       VARCHAR(255) NOT NULL, -- "Config_Controller" for the controller
    ServerStatus_BindPort       INTEGER      NOT NULL, -- 0 for the controller
    ServerStatus_BindProtocol   INTEGER      NOT NULL, -- 1 HTTP, 2 HTTPS, 3 MODULE, 0 controller
    ServerStatus_NumConfigs     BIGINT       NOT NULL,
    ServerStatus_NumThreads     BIGINT       NOT NULL,
    ServerStatus_NumConnections BIGINT       NOT NULL,
    ServerStatus_Bytes          BIGINT       NOT NULL, -- bytes sent by the binding so far
    ServerStatus_Uptime         BIGINT       NOT NULL, -- seconds since the binding was made
    ServerStatus_Status         INTEGER      NOT NULL  -- 0 started, 1 running, 2 stopping, 3 forced
);

CREATE INDEX IF NOT EXISTS ServerStatus_ByTime ON ServerStatus (ServerStatus_TS);
CREATE INDEX IF NOT EXISTS ServerStatus_ByHost ON ServerStatus (ServerStatus_HostName, ServerStatus_TS);
CREATE INDEX IF NOT EXISTS ServerStatus_ByBinding ON ServerStatus (ServerStatus_BindName, ServerStatus_TS);
CREATE INDEX IF NOT EXISTS ServerStatus_ByStatus ON ServerStatus (ServerStatus_Status, ServerStatus_TS);
