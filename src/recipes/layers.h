#pragma once
// The JavaScript text of the recipes' layers (see recipes.h); internal to
// the recipes module.

#include <string>
#include <string_view>

namespace zelmo::recipes {

// The body of the layer of recipe `id` (the code that defines canPlay,
// onPlayed and onChoice from `base`); "" for an unknown id. It reads the
// parameters as RANK and COUNT.
std::string LayerBody(std::string_view id);

// `script` wrapped as the base of one layer: the header comment, the
// parameter declarations (`params`, JavaScript statements), the shared
// helpers and `body`.
std::string WrapLayer(std::string_view header, std::string_view params,
                      std::string_view body, std::string_view script);

}  // namespace zelmo::recipes
