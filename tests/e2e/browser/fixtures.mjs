// Rules scripts that the browser tests' stand-in rules assistant answers with.

// The adopted rule keeps the next game short and deterministic: any card
// may be laid; a plain card deals everyone two uppers; an upper (after the
// suit picker) asks whether to end the game at once.
export const HOUSE_SCRIPT = `
var UPPERS = [{ suit: "hearts", value: "upper" }, { suit: "spades", value: "upper" }];

function canPlay(cards, topCard, state) {
    return cards.length === 1;
}

function onPlayed(cards, state) {
    var card = cards[0];
    if (card.value !== "upper") {
        var hands = [];
        for (var i = 0; i < state.playerCount; i++) hands.push(UPPERS.slice());
        return { activeSuit: card.suit, playerHands: hands };
    }
    return {
        activeSuit: state.chosenSuit || card.suit,
        choicePrompt: "Lay down your hand and win now?",
        choiceOptions: ["Yes, I win", "Not yet"]
    };
}

function onChoice(choice, state) {
    return { instantWin: choice === "Yes, I win" };
}
`;
export const HOUSE_DESCRIPTION = 'Any card goes; a plain card deals everyone two uppers; an upper may end the game';

// A script that loads but breaks every play: onPlayed reads a field the
// state does not have (a TypeError on every play).
export const BROKEN_SCRIPT = `
function canPlay(cards, topCard, state) {
    return cards.length === 1;
}

function onPlayed(cards, state) {
    return { activeSuit: state.lastPlay.suit };
}
`;
