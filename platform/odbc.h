#pragma once
// The ODBC driver manager that the data-access layer loads at run time: unixODBC's library,
// found through the dynamic loader's search path.

inline constexpr char ODBC_DRIVER_MANAGER[] = "libodbc.so.2";
