// House rule for the engine tests: after a king its player may throw away
// one more card (the first or the last of the hand), which then acts like
// a played card. Everything else follows the usual rules.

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
    var result = {penaltyCards: 0, skipNext: false, activeSuit: card.suit};
    if (card.value === "7") {
        result.penaltyCards = state.penaltyCards + 2;
    } else if (card.value === "ace") {
        result.skipNext = true;
    } else if (card.value === "upper") {
        result.activeSuit = state.chosenSuit || card.suit;
    } else if (card.value === "king" && state.hand.length > 1) {
        result.choicePrompt = "Discard one more card?";
        result.choiceOptions = ["none", "first", "last"];
    }
    return result;
}

function onChoice(choice, state) {
    var result = {
        penaltyCards: state.penaltyCards,
        skipNext: state.skipNext,
        activeSuit: state.activeSuit
    };
    if (choice === "first") {
        result.discardIndex = 0;
    } else if (choice === "last") {
        result.discardIndex = state.hand.length - 1;
    }
    return result;
}
