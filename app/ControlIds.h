// SPDX-License-Identifier: GPL-3.0-or-later
// Resource and control ids of the main dialog (template 102), the about box (template 131) and the
// chart view (template 133), with the dialog-unit rectangles of their controls.
#pragma once

#include <QRect>

// Templates
constexpr int IDD_QUILLET_DIALOG = 102;
constexpr int IDD_ABOUTBOX = 131;
constexpr int IDD_CHART_VIEW = 133;

// Icons
constexpr int IDR_MAINFRAME = 128;
constexpr int IDI_MINIMIZE = 129;
constexpr int IDI_CLOSE = 130;

// Main dialog controls
constexpr int IDC_DATETIME_FROM = 1000;
constexpr int IDC_DATETIME_TO = 1001;
constexpr int IDC_START_ANALYSE = 1002;
constexpr int IDC_PROGRESS = 1003;
constexpr int IDC_CLOSE_BUTTON = 1004;
constexpr int IDC_ABOUT = 1006;
constexpr int IDC_MINIMIZE_BUTTON = 1007;
constexpr int IDC_WHOLE_PERIOD = 1011;
constexpr int IDC_THIS_MONTH = 1012;
constexpr int IDC_THIS_WEEK = 1013;
constexpr int IDC_TODAY = 1014;
constexpr int IDC_SELECT_TIME_RANGE = 1015;
constexpr int IDC_FROM_LABEL = 1016;
constexpr int IDC_TO_LABEL = 1017;
constexpr int IDC_TITLE_RULE = 1023;
constexpr int IDC_EXPORT = 1024;

// About box controls
constexpr int IDOK = 1;
constexpr int IDC_SUPPORT_MAIL = 1025;
constexpr int IDC_LOG_FILE = 1026;

// Template sizes in dialog units.
constexpr int kMainDialogWidthDu = 463;
constexpr int kMainDialogHeightDu = 300;
constexpr int kAboutDialogWidthDu = 182;
constexpr int kAboutDialogHeightDu = 74;

// The chart view's place in the main dialog's client area, in pixels.
constexpr int kChartViewX = 30;
constexpr int kChartViewY = 130;
constexpr int kChartViewWidth = 760;
constexpr int kChartViewHeight = 400;
