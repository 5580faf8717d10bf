// What the build's asset step generates (app/tools/embed_assets.cpp): the
// Brotli-compressed files of the launcher directory and the window icon (its
// PNG bytes and its decoded pixels), in static storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "shell/context.h"

namespace kestrune::context::embedded {

// In request-path order.
extern const std::span<const shell::EmbeddedAsset> ASSETS;

// RGBA, 8 bits per channel, rows from the top.
extern const std::uint32_t WINDOW_ICON_WIDTH;
extern const std::uint32_t WINDOW_ICON_HEIGHT;
extern const std::span<const std::uint8_t> WINDOW_ICON_RGBA;
// The icon's PNG file, byte for byte.
extern const std::span<const std::uint8_t> WINDOW_ICON_PNG;

}  // namespace kestrune::context::embedded
