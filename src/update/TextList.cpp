/*
 * Supplies the built-in English texts as a list.
 */
#include "update/TextList.h"

namespace korvalen {

// The included entries' order sets each text's number.
QStringList TextList::english() {
    return {
#include "EnglishTexts.inc"
    };
}

}  // namespace korvalen
