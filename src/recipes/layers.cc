// The JavaScript of the recipes' layers. Every layer has the same frame:
//
//   // ──────── House rule: <description> ────────
//   var canPlay, onPlayed, onChoice;
//   (function (base) {
//       <parameters>  <helpers>  <the recipe's body>
//   })((function () {
//   <the script below, unchanged>
//   ;
//   return { canPlay: …, onPlayed: …, onChoice: … };
//   }).call(this));
//
// The script below runs in a function of its own, so its declarations stay
// its own and its functions are kept as they were when its top level
// ended; `this` is still the global object. The recipe's body assigns the
// three globals after the script below has run, so nothing it does at its
// top level can replace them. A recipe that leaves a hook alone hands over
// the base's own function (onChoice may then be absent, as in the base).

#include "recipes/layers.h"

#include <string>

namespace zelmo::recipes {
namespace {

constexpr std::string_view kOpen = R"js(var canPlay, onPlayed, onChoice;
(function (base) {
)js";

// Helpers every layer has. `effects` copies the effect fields of the base's
// answer into a fresh object (an answer that is no object gives {}, which
// reads as "no change", like the answer itself), so that a change here never
// reaches an object the base keeps. `isPlay` tells a played card (still in
// the hand of the state) from the first card turned at the start and from an
// extra discarded card: only a play is followed by its own question.
constexpr std::string_view kHelpers = R"js(    var baseCanPlay = base.canPlay;
    var baseOnPlayed = base.onPlayed;
    var baseOnChoice = base.onChoice;
    var FIELDS = ["penaltyCards", "skipNext", "activeSuit", "instantWin",
        "extraTurn", "reverseDir", "choicePrompt", "choiceOptions",
        "discardIndex", "playerHands", "discardPile", "playedPile", "deck",
        "currentPlayerIndex"];
    function effects(r) {
        var out = {};
        if (r === null || (typeof r !== "object" && typeof r !== "function")) {
            return out;
        }
        for (var i = 0; i < FIELDS.length; i++) {
            var v = r[FIELDS[i]];
            if (v !== undefined && v !== null) {
                out[FIELDS[i]] = v;
            }
        }
        return out;
    }
    function asks(fx) {
        return fx.choicePrompt !== undefined && String(fx.choicePrompt) !== "" &&
            fx.choiceOptions !== undefined && Object(fx.choiceOptions)[0] != null;
    }
    function isPlay(cards, state) {
        var c = cards[0];
        var hand = state.hand || [];
        for (var i = 0; i < hand.length; i++) {
            if (hand[i] && c && hand[i].suit === c.suit && hand[i].value === c.value) {
                return true;
            }
        }
        return false;
    }
    function ofRank(cards) {
        return cards.length === 1 && cards[0] && cards[0].value === RANK;
    }
    function choiceOf(choice, state) {
        return typeof baseOnChoice === "function" ? baseOnChoice(choice, state) : undefined;
    }
)js";

constexpr std::string_view kClose = R"js(})((function () {
)js";

constexpr std::string_view kCapture = R"js(
;
return {
    canPlay: typeof canPlay === "function" ? canPlay : undefined,
    onPlayed: typeof onPlayed === "function" ? onPlayed : undefined,
    onChoice: typeof onChoice === "function" ? onChoice : undefined
};
}).call(this));
)js";

// Changes the answer to a card of the rank; `change` is the body of a
// function of fx (the copied effects) and state.
std::string OnRank(std::string_view change) {
  std::string s = R"js(    canPlay = baseCanPlay;
    onChoice = baseOnChoice;
    onPlayed = function (cards, state) {
        var fx = effects(baseOnPlayed(cards, state));
        if (ofRank(cards)) {
)js";
  s += change;
  s += R"js(        }
        return fx;
    };
)js";
  return s;
}

}  // namespace

std::string LayerBody(std::string_view id) {
  if (id == "extra-turn") {
    // A question of the same play comes first: the engine would drop it
    // for an extra turn, so the turn is kept after its answer instead.
    return R"js(    var deferred = false;
    canPlay = baseCanPlay;
    onPlayed = function (cards, state) {
        var fx = effects(baseOnPlayed(cards, state));
        if (isPlay(cards, state)) {
            deferred = false;
        }
        if (ofRank(cards)) {
            if (asks(fx)) {
                deferred = true;
            } else {
                fx.extraTurn = true;
            }
        }
        return fx;
    };
    onChoice = function (choice, state) {
        if (!deferred) {
            return choiceOf(choice, state);
        }
        deferred = false;
        var fx = effects(choiceOf(choice, state));
        fx.extraTurn = true;
        return fx;
    };
)js";
  }
  if (id == "skip-next") {
    return OnRank("            fx.skipNext = true;\n");
  }
  if (id == "reverse") {
    return OnRank(
        R"js(            var dir = fx.reverseDir === undefined ? state.direction : (fx.reverseDir ? -1 : 1);
            fx.reverseDir = dir === 1;
)js");
  }
  if (id == "next-draws") {
    return OnRank(
        R"js(            var p = Number(fx.penaltyCards === undefined ? state.penaltyCards : fx.penaltyCards);
            fx.penaltyCards = (isNaN(p) ? 0 : Math.trunc(p)) + COUNT;
)js");
  }
  if (id == "wild") {
    // Judged again as if the card matched the top card, so that whatever
    // else the base refuses (a penalty, a skip, a last card) still holds.
    return R"js(    onPlayed = baseOnPlayed;
    onChoice = baseOnChoice;
    canPlay = function (cards, topCard, state) {
        var ok = baseCanPlay(cards, topCard, state);
        if (ok || !ofRank(cards) || state.penaltyCards > 0 || state.skipNext) {
            return ok;
        }
        var card = cards[0];
        var s = {};
        for (var k in state) {
            s[k] = state[k];
        }
        s.activeSuit = card.suit;
        return baseCanPlay(cards, { suit: card.suit, value: card.value }, s);
    };
)js";
  }
  if (id == "no-finish-on") {
    return R"js(    onPlayed = baseOnPlayed;
    onChoice = baseOnChoice;
    canPlay = function (cards, topCard, state) {
        if (ofRank(cards) && state.hand && state.hand.length <= 1) {
            return false;
        }
        return baseCanPlay(cards, topCard, state);
    };
)js";
  }
  if (id == "discard-extra") {
    // One extra discard per play: a discard the base asks for stands, and
    // after new hands the first card is not known.
    return OnRank(
        R"js(            if (fx.discardIndex === undefined && fx.playerHands === undefined &&
                    isPlay(cards, state) && state.hand.length > 1) {
                fx.discardIndex = 0;
            }
)js");
  }
  if (id == "ask-direction") {
    // Its own answers are told from the base's by the flag of its own
    // question; the base's questions and answers pass through. A question
    // the base already puts on this card stands, and this one is not put.
    // An extra turn of the same play is kept for after the answer.
    return R"js(    var asked = false;
    var keepTurn = false;
    canPlay = baseCanPlay;
    onPlayed = function (cards, state) {
        var fx = effects(baseOnPlayed(cards, state));
        if (isPlay(cards, state)) {
            asked = false;
            keepTurn = false;
        }
        if (ofRank(cards) && !asks(fx)) {
            fx.choicePrompt = "Left or right?";
            fx.choiceOptions = ["Left", "Right"];
            asked = true;
            keepTurn = !!fx.extraTurn;
            delete fx.extraTurn;
        }
        return fx;
    };
    onChoice = function (choice, state) {
        var mine = asked && (choice === "Left" || choice === "Right");
        var keep = keepTurn;
        asked = false;
        keepTurn = false;
        if (!mine) {
            return choiceOf(choice, state);
        }
        var fx = { reverseDir: choice === "Right" };
        if (keep) {
            fx.extraTurn = true;
        }
        return fx;
    };
)js";
  }
  return "";
}

std::string WrapLayer(std::string_view header, std::string_view params,
                      std::string_view body, std::string_view script) {
  std::string out;
  out.reserve(script.size() + 4096);
  out += "\n// ──────── House rule: ";
  out += header;
  out += " ────────\n";
  out += kOpen;
  out += params;
  out += kHelpers;
  out += body;
  out += kClose;
  out += script;
  out += kCapture;
  return out;
}

}  // namespace zelmo::recipes
