// The toolbar's place and visibility, kept as one binary value "General" beside the settings.
#pragma once

#include <QByteArray>

namespace cc {

QByteArray LoadBarState();                  // empty when none is stored
bool SaveBarState(const QByteArray& state);

}  // namespace cc
