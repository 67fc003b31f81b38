// SPDX-License-Identifier: GPL-3.0-or-later
// A message whose six properties were read beforehand: answers GetProps from MessageProps.
#pragma once

#include "mailstore/MailSource.h"
#include "mailstore/headers/HeaderDecode.h"

namespace mailstore {

// Fills `values` with one value per tag: a present property with its tag, an absent or unknown one
// with ErrorTagOf(tag). PR_RECEIVED_BY_NAME_W is always absent. Warning when any is absent.
PropsResult AnswerProps(const MessageProps& props, const std::uint32_t* tags, std::size_t count,
                        std::vector<PropValue>& values);
// The same, moving the texts out of `props` (a tag asked for twice is copied, not moved).
PropsResult AnswerProps(MessageProps&& props, const std::uint32_t* tags, std::size_t count,
                        std::vector<PropValue>& values);

class PropsMessage final : public Message {
public:
    explicit PropsMessage(MessageProps props) : m_props(std::move(props)) {}
    PropsResult GetProps(const std::uint32_t* tags, std::size_t count, std::vector<PropValue>& values) override {
        return AnswerProps(m_props, tags, count, values);
    }
    PropsResult TakeProps(const std::uint32_t* tags, std::size_t count, std::vector<PropValue>& values) override {
        return AnswerProps(std::move(m_props), tags, count, values);
    }

private:
    MessageProps m_props;
};

} // namespace mailstore
