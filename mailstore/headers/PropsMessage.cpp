// SPDX-License-Identifier: GPL-3.0-or-later
// A message whose six properties were read beforehand.
#include "mailstore/headers/PropsMessage.h"

#include <algorithm>
#include <type_traits>

namespace mailstore {

namespace {

// The text property of a tag, const or not as the props are.
template <typename Props> auto TextOf(Props& props, std::uint32_t tag) -> decltype(&props.displayTo) {
    // The returned pointer keeps the constness of `props`, so a read-only message can only be
    // copied from. Tags of the other kinds also come back as nullptr, which Answer takes as "not
    // here".
    switch (tag) {
    case PR_DISPLAY_TO_W:
        return &props.displayTo;
    case PR_RECEIVED_BY_EMAIL_ADDRESS_W:
        return &props.receivedByAddress;
    case PR_SENDER_NAME_W:
        return &props.senderName;
    case PR_SENDER_EMAIL_ADDRESS_W:
        return &props.senderAddress;
    default:
        return nullptr; // PR_RECEIVED_BY_NAME_W included: no mail header gives it
    }
}

// Copies from a props held on, moves from one given up; a tag asked for twice is copied throughout.
template <typename Props>
PropsResult Answer(Props&& props, const std::uint32_t* tags, std::size_t count, std::vector<PropValue>& values) {
    // Cleared before the check, so a failed call leaves `values` empty. A null `tags` with a count
    // of zero is accepted and gives Ok.
    values.clear();
    if (tags == nullptr && count != 0) {
        return PropsResult::Error;
    }
    // Tag i is compared with the tags after it: for {A, B, A} the first pass already finds the
    // second A. A move at the first A would leave nothing for the second.
    bool repeated = false;
    for (std::size_t i = 0; i < count && !repeated; ++i) {
        repeated = std::find(tags + i + 1, tags + count, tags[i]) != tags + count;
    }
    // `Props&&` is an rvalue reference only when the caller passed std::move(props); an lvalue
    // argument makes it an lvalue reference, hence a copy. Moving empties the content but does not
    // reset the field, so a message should not be asked again for what was taken.
    const bool move = std::is_rvalue_reference_v<Props&&> && !repeated;
    values.resize(count);
    bool absent = false;
    for (std::size_t i = 0; i < count; ++i) {
        PropValue& value = values[i];
        const std::uint32_t tag = tags[i];
        // A typed property that is absent fails its test here and falls through to TextOf, which
        // has no case for it, and so ends at the error tag below.
        if (tag == PR_MESSAGE_DELIVERY_TIME && props.deliveryTime) {
            value.tag = tag;
            value.time = *props.deliveryTime;
            continue;
        }
        if (tag == PR_RECIPIENT_MAILBOXES && props.recipients) {
            value.tag = tag;
            if (move) {
                value.recipients = std::move(*props.recipients);
            } else {
                value.recipients = *props.recipients;
            }
            continue;
        }
        if (tag == PR_CONVERSATION_FIELDS && props.conversation) {
            value.tag = tag;
            if (move) {
                value.conversation = std::move(*props.conversation);
            } else {
                value.conversation = *props.conversation;
            }
            continue;
        }
        const auto text = TextOf(props, tag);
        if (text != nullptr && text->has_value()) {
            value.tag = tag;
            if (move) {
                value.text = std::move(**text);
            } else {
                value.text = **text;
            }
            continue;
        }
        // The loop goes on after an absent property: values[i] answers tags[i] whatever the others
        // gave.
        value.tag = ErrorTagOf(tag);
        absent = true;
    }
    return absent ? PropsResult::Warning : PropsResult::Ok;
}

} // namespace

PropsResult AnswerProps(const MessageProps& props, const std::uint32_t* tags, std::size_t count,
                        std::vector<PropValue>& values) {
    return Answer(props, tags, count, values);
}

PropsResult AnswerProps(MessageProps&& props, const std::uint32_t* tags, std::size_t count,
                        std::vector<PropValue>& values) {
    // A named rvalue reference is itself an lvalue; without std::move here Answer would copy.
    return Answer(std::move(props), tags, count, values);
}

} // namespace mailstore
