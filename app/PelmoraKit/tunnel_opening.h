#pragma once
// How the connector opens tunnels. The application opens them through the core
// (CoreTunnelOpener); tests open tunnels they control.

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

#include "device_row.h"
#include "host_mode.h"
#include "tunnel_handle.h"

namespace PelmoraKit {

class TunnelOpening {
public:
    virtual ~TunnelOpening() = default;

    // A new tunnel to `host` in `mode`, sending `hostPassword` when the host asks for one.
    // Started and resumed on the main thread; throws the error of the failed connection.
    virtual QCoro::Task<std::shared_ptr<TunnelHandle>> open(DeviceRow host, HostMode mode,
                                                            std::optional<QString> hostPassword) = 0;
};

}  // namespace PelmoraKit
