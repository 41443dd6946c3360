#include "ui/design.h"

#include "ui/unit1.h"

namespace brevano {

const char* const HomePage = BREVANO_HOME_PAGE;

namespace design {

// A control's name and the member that holds it, from one mention.
#define BREVANO_MEMBER(name) #name, &TForm1::name

const std::array<Control, ControlCount>& controls()
{
    using enum Kind;
    const auto none = std::nullopt;
    static const std::array<Control, ControlCount> table{{
        {BREVANO_MEMBER(Label1), Label, {8, 136}, {38, 13}, "Interval:", none, 11, -1, 7, none},
        {BREVANO_MEMBER(Label2), Label, {8, 120}, {75, 13}, "Numer telefonu:", none, 11, -1, 3, none},
        {BREVANO_MEMBER(Label3), Label, {48, 136}, {32, 13}, designCaption(ValueLabel::Label3), Green, 11, -1, 8,
         ValueLabel::Label3},
        {BREVANO_MEMBER(Label4), Label, {112, 120}, {15, 13}, designCaption(ValueLabel::Label4), Red, 11, -1, 5,
         ValueLabel::Label4},
        {BREVANO_MEMBER(Label5), Label, {136, 120}, {30, 13}, designCaption(ValueLabel::Label5), Fuchsia, 11, -1, 6,
         ValueLabel::Label5},
        {BREVANO_MEMBER(Label6), Label, {88, 120}, {18, 13}, designCaption(ValueLabel::Label6), Blue, 11, -1, 4,
         ValueLabel::Label6},
        {BREVANO_MEMBER(Label7), Label, {8, 168}, {36, 13}, "Serwer:", none, 11, -1, 11, none},
        {BREVANO_MEMBER(Label8), Label, {8, 184}, {51, 13}, "Username:", none, 11, -1, 13, none},
        {BREVANO_MEMBER(Label10), Label, {48, 168}, {38, 13}, designCaption(ValueLabel::Label10), Purple, 11, -1, 12,
         ValueLabel::Label10},
        {BREVANO_MEMBER(Label11), Label, {64, 184}, {38, 13}, designCaption(ValueLabel::Label11), Purple, 11, -1, 14,
         ValueLabel::Label11},
        {BREVANO_MEMBER(Label13), Label, {8, 152}, {60, 13}, "Adres e-mail:", none, 11, -1, 9, none},
        {BREVANO_MEMBER(Label14), Label, {72, 152}, {38, 13}, designCaption(ValueLabel::Label14), Purple, 11, -1, 10,
         ValueLabel::Label14},
        {BREVANO_MEMBER(Label9), LinkLabel, {256, 176}, {99, 13}, HomePage, Blue, 11, 3, 15, none},
        {BREVANO_MEMBER(Button1), PushButton, {8, 8}, {49, 25}, "Start", none, 13, 0, 0, none},
        {BREVANO_MEMBER(RichEdit1), RichEdit, {64, 8}, {297, 89}, "", none, 11, 1, 1, none},
        {BREVANO_MEMBER(CheckBox1), CheckBox, {8, 104}, {225, 17}, "Dane ze strony serwisu Rodan (WIG20 RT)", none,
         11, 2, 2, none},
    }};
    return table;
}

#undef BREVANO_MEMBER

const Control* control(std::string_view name)
{
    for (const Control& row : controls())
        if (name == row.name)
            return &row;
    return nullptr;
}

const Control* captionOf(const Control& value)
{
    if (!value.value)
        return nullptr;
    const Control* caption = nullptr;
    for (const Control& row : controls())
        if (row.kind == Kind::Label && !row.value && row.place.y() == value.place.y()
            && row.place.x() < value.place.x() && (!caption || row.place.x() > caption->place.x()))
            caption = &row;
    return caption;
}

} // namespace design
} // namespace brevano
