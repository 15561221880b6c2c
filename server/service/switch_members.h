// The members of ns__SwitchInfo by their contract names: one accessor per
// member, in the contract's order. Needs only the generated soapH.h, so the
// command-line client uses it too.
#pragma once
#include "soapH.h"
#include <cstddef>
#include <cstdint>
#include <string>

enum MemberKind { MEMBER_TEXT, MEMBER_WIDE, MEMBER_U16, MEMBER_U32, MEMBER_I32 };

// One member: the pointer of its kind is set, the others are null.
struct SwitchMember {
    const char *name;
    MemberKind kind;
    std::string ns__SwitchInfo::*text;
    std::wstring ns__SwitchInfo::*wide;
    unsigned short ns__SwitchInfo::*u16;
    unsigned int ns__SwitchInfo::*u32;
    int ns__SwitchInfo::*i32;
};

const SwitchMember *SwitchMemberTable(size_t *count);
const SwitchMember *FindSwitchMember(const char *name);

// A number member's value, and its setting (cut to the member's type).
uint32_t MemberNumber(const ns__SwitchInfo &info, const SwitchMember &m);
void SetMemberNumber(ns__SwitchInfo *info, const SwitchMember &m, uint32_t value);
