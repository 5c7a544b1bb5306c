// The Datawire service id: the ServiceID of every Datawire transaction and the last element of
// the service-discovery and transaction request paths.
#pragma once

inline constexpr char g_DatawireServiceId[] = "104";
