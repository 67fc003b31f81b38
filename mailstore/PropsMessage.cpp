// A message whose six properties were read beforehand.
#include "mailstore/PropsMessage.h"

namespace mailstore {

namespace {

const std::optional<std::u16string>* TextOf(const MessageProps& props, std::uint32_t tag) {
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

} // namespace

PropsResult AnswerProps(const MessageProps& props, const std::uint32_t* tags, std::size_t count,
                        std::vector<PropValue>& values) {
    values.clear();
    if (tags == nullptr && count != 0) {
        return PropsResult::Error;
    }
    values.resize(count);
    bool absent = false;
    for (std::size_t i = 0; i < count; ++i) {
        PropValue& value = values[i];
        const std::uint32_t tag = tags[i];
        if (tag == PR_MESSAGE_DELIVERY_TIME && props.deliveryTime) {
            value.tag = tag;
            value.time = *props.deliveryTime;
            continue;
        }
        if (tag == PR_RECIPIENT_MAILBOXES && props.recipients) {
            value.tag = tag;
            value.recipients = *props.recipients;
            continue;
        }
        const std::optional<std::u16string>* text = TextOf(props, tag);
        if (text != nullptr && text->has_value()) {
            value.tag = tag;
            value.text = **text;
            continue;
        }
        value.tag = ErrorTagOf(tag);
        absent = true;
    }
    return absent ? PropsResult::Warning : PropsResult::Ok;
}

} // namespace mailstore
