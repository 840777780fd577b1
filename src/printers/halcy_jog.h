#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <functional>

#include "core/json.h"

// Sends one G-code text to a printer.
using GcodeSender = std::function<QCoro::Task<>(QString)>;

// Turns the cloud's "jogPrinter" request ("jog", "home", "feedrate", "extrude") into one
// G-code text and sends it through `sender`, at most once. Other commands send nothing.
// A value that is not finite (nan, inf) refuses the request; the sender's failure
// reaches the caller.
QCoro::Task<> applyHalcyJog(GcodeSender sender, Json request);
