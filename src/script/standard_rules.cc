// The rules every new table starts with. Kept apart from the engine code so
// that the text can be read without the JavaScript engine's headers.

#include "script/script_runtime.h"

namespace zelmo {

const std::string_view StandardRulesScript = R"js(
// ──────── Standard Zelmo rules ────────

function canPlay(cards, topCard, state) {
    if (cards.length !== 1) {
        return false;
    }
    var card = cards[0];
    if (state.penaltyCards > 0) {
        return card.value === "7";
    }
    if (state.skipNext) {
        return card.value === "ace";
    }
    if (card.value === "upper") {
        return true;
    }
    return card.suit === state.activeSuit || card.value === topCard.value;
}

function onPlayed(cards, state) {
    var card = cards[0];
    var result = { penaltyCards: 0, skipNext: false, activeSuit: card.suit };
    if (card.value === "7") {
        result.penaltyCards = state.penaltyCards + 2;
    } else if (card.value === "ace") {
        result.skipNext = true;
        result.activeSuit = card.suit;
    } else if (card.value === "upper") {
        result.activeSuit = state.chosenSuit || card.suit;
    }
    return result;
}

function onChoice(choice, state) {
    return {
        penaltyCards: state.penaltyCards,
        skipNext: state.skipNext,
        activeSuit: state.activeSuit
    };
}
)js";

}  // namespace zelmo
