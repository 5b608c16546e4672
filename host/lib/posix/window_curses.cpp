// SPDX-License-Identifier: Apache-2.0
// The window classes drawn with ncurses: a dialog is a framed window, and
// positions and sizes in dialog units map to terminal cells (8 units a
// column, 16 a row). Everything is drawn afresh from the windows' state after
// each key, inside RunDialogLoop only.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <iconv.h>
#include <term.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>

#include "frame/host/window.h"
#include "host/lib/window_driver.h"
#include "host/lib/window_inspection.h"
#include "host/lib/window_state.h"

// term.h defines these as macros; they clash with nothing here but are not
// needed either.
#undef lines
#undef columns

namespace zodivev {
namespace {

using windows::Focus;

// Dialog units per terminal cell.
constexpr int kUnitsPerColumn = 8;
constexpr int kUnitsPerRow = 16;
// A lone Esc is told from the start of an arrow key's sequence after this
// many milliseconds; long enough for any local terminal, short enough that
// Esc feels immediate.
constexpr int kEscapeDelayMs = 25;

// Interrupted key waits in a row after which the terminal counts as gone.
constexpr int kMaxInterruptions = 100;

constexpr wint_t kCtrlA = 1, kCtrlC = 3, kCtrlE = 5, kBackspaceCtrlH = 8, kCtrlU = 21, kEscape = 27,
                 kDel = 127;

const char kHelp[] = "Tab/Up/Down: next  Enter: press  Esc: Exit";

// Nearest cell of a position or size in dialog units; never negative.
int Cells(int units, int per) { return units <= 0 ? 0 : (units + per / 2) / per; }

void Put(int row, int col, chtype c) {
  if (row >= 0 && row < LINES && col >= 0 && col < COLS) mvaddch(row, col, c);
}

// The modules' texts are 8-bit, one byte a character, in the charset the
// Windows profile functions write: the Windows code page of
// western Europe (the Windows build shows them in the system's code page,
// which is this one there). The terminal has a charset of its own (the
// locale's: UTF-8, ISO-8859-1, CP850, ...), which wide-character curses
// speaks; between the two each byte is converted, and a byte that has no
// character in both is shown as '?' and kept as it is.
const char kTextCharset[] = "CP1252";

class CTextCharset {
 public:
  // After setlocale: the terminal's side is the locale's.
  CTextCharset() {
    iconv_t cd = iconv_open("WCHAR_T", kTextCharset);
    for (int b = 0x80; b <= 0xFF; ++b) {
      wchar_t wc = 0;
      if (cd != reinterpret_cast<iconv_t>(-1)) {
        char in = static_cast<char>(b);
        char* inp = &in;
        size_t inLeft = 1, outLeft = sizeof wc;
        char* outp = reinterpret_cast<char*>(&wc);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) || outLeft != 0)
          wc = 0;
      } else if (b >= 0xA0) {
        // No converter on this system: its Latin-1 part is the same.
        wc = static_cast<wchar_t>(b);
      }
      char mb[MB_LEN_MAX];
      std::mbstate_t state{};
      bool shown = wc != 0 && std::iswprint(static_cast<wint_t>(wc)) && wcwidth(wc) == 1 &&
                   std::wcrtomb(mb, wc, &state) != static_cast<size_t>(-1);
      byteChar_[b - 0x80] = shown ? wc : 0;
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }

  // The character of an 8-bit byte in the terminal, 0 when there is none.
  wchar_t Shown(unsigned char b) const { return b >= 0x80 ? byteChar_[b - 0x80] : 0; }

  // The byte of a character typed in the terminal; false when the texts'
  // charset has none.
  bool Stored(wchar_t wc, char* byte) const {
    for (int i = 0; i < 0x80; ++i) {
      if (byteChar_[i] == wc) {
        *byte = static_cast<char>(0x80 + i);
        return true;
      }
    }
    return false;
  }

 private:
  wchar_t byteChar_[0x80] = {};
};

const CTextCharset* g_charset = nullptr;

// Draws `text` from (row, col), at most `width` cells: printable ASCII as it
// is, 8-bit bytes in the terminal's charset, the rest as '?'.
void PutText(int row, int col, const std::string& text, int width, attr_t attr = A_NORMAL) {
  for (int i = 0; i < width && i < static_cast<int>(text.size()); ++i) {
    unsigned char c = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
    int r = row, x = col + i;
    if (r < 0 || r >= LINES || x < 0 || x >= COLS) continue;
    wchar_t wc = g_charset != nullptr ? g_charset->Shown(c) : 0;
    if (wc != 0) {
      wchar_t wide[2] = {wc, 0};
      cchar_t cell;
      setcchar(&cell, wide, attr, 0, nullptr);
      mvadd_wch(r, x, &cell);
    } else {
      Put(r, x, (c >= 0x20 && c <= 0x7E ? c : '?') | attr);
    }
  }
}

// What the last line says of a terminal smaller than the dialog: the
// longest wording that fits the terminal's width, so that the size needed is
// never cut off.
std::string TooSmallHint(int needColumns, int needRows, int columns, int rows) {
  const std::string need = std::to_string(needColumns) + "x" + std::to_string(needRows);
  const std::string have = std::to_string(columns) + "x" + std::to_string(rows);
  const std::string wordings[] = {
      "Terminal too small (" + have + "): the dialog needs " + need + "; enlarge it",
      "Terminal " + have + " too small: the dialog needs " + need,
      "Too small: the dialog needs " + need,
      "Needs " + need,
      need,
  };
  for (const std::string& w : wordings)
    if (static_cast<int>(w.size()) <= columns) return w;
  return need;
}

struct CBox {
  int row, col, rows, cols;
};

CBox DialogBox(const CWindowState* d) {
  CBox b{Cells(d->y, kUnitsPerRow), Cells(d->x, kUnitsPerColumn),
         std::max(Cells(d->height, kUnitsPerRow), 3),
         std::max(Cells(d->width, kUnitsPerColumn), 4)};
  // Pulled back into a small terminal as far as it goes.
  if (b.col + b.cols > COLS) b.col = std::max(0, COLS - b.cols);
  if (b.row + b.rows > LINES - 1) b.row = std::max(0, LINES - 1 - b.rows);
  return b;
}

void DrawFrame(const CBox& b, const std::string& title) {
  int bottom = b.row + b.rows - 1, right = b.col + b.cols - 1;
  for (int c = b.col + 1; c < right; ++c) {
    Put(b.row, c, ACS_HLINE);
    Put(bottom, c, ACS_HLINE);
  }
  for (int r = b.row + 1; r < bottom; ++r) {
    Put(r, b.col, ACS_VLINE);
    Put(r, right, ACS_VLINE);
  }
  Put(b.row, b.col, ACS_ULCORNER);
  Put(b.row, right, ACS_URCORNER);
  Put(bottom, b.col, ACS_LLCORNER);
  Put(bottom, right, ACS_LRCORNER);
  if (b.cols > 6) PutText(b.row, b.col + 2, " " + title + " ", b.cols - 4, A_BOLD);
}

// Where the terminal's cursor goes after drawing; row -1: nowhere.
struct CCursor {
  int row = -1, col = -1;
};

// A field: a text longer than the field is all there, only partly in view.
// The focused field scrolls so that its cursor stays in view; one without
// the focus stays where it was left, at its start until the cursor has been
// in it (as the system's edit controls do).
void DrawField(CWindowState* s, int row, int col, int width, bool focused, CCursor* cursor) {
  size_t w = static_cast<size_t>(width);
  s->cursor = std::min(s->cursor, s->text.size());
  if (focused) {
    if (s->cursor < s->scroll) s->scroll = s->cursor;
    if (s->cursor >= s->scroll + w) s->scroll = s->cursor - w + 1;
  }
  if (s->scroll > s->text.size()) s->scroll = 0;
  attr_t attr = A_UNDERLINE | (focused ? A_BOLD : A_NORMAL);
  for (int i = 0; i < width; ++i) Put(row, col + i, ' ' | attr);
  PutText(row, col, s->text.substr(s->scroll), width, attr);
  if (focused) *cursor = {row, col + static_cast<int>(s->cursor - s->scroll)};
}

void DrawButton(const CWindowState* s, int row, int col, int width, bool focused, CCursor* cursor) {
  std::string label = "[ " + s->text + " ]";
  int start = col + std::max(0, (width - static_cast<int>(label.size())) / 2);
  PutText(row, start, label, col + width - start, focused ? A_REVERSE : A_NORMAL);
  if (focused) *cursor = {row, start + 2};
}

// One child window inside the dialog's frame; nothing leaves the frame.
void DrawChild(const CBox& box, CWindow* child, bool focused, CCursor* cursor) {
  CWindowState* s = child->State();
  if (!s->created || !s->visible) return;
  int row = box.row + 1 + Cells(s->y, kUnitsPerRow);
  int col = box.col + 1 + Cells(s->x, kUnitsPerColumn);
  int width = std::max(Cells(s->width, kUnitsPerColumn), 1);
  width = std::min(width, box.col + box.cols - 1 - col);
  if (width <= 0 || row >= box.row + box.rows - 1) return;
  switch (s->kind) {
    case WindowKind::kField:
      DrawField(s, row, col, width, focused, cursor);
      break;
    case WindowKind::kButton:
      DrawButton(s, row, col, width, focused, cursor);
      break;
    default:
      PutText(row, col, s->text, width);
      break;
  }
}

// The last line: the keys, or the size needed when the terminal is smaller
// than the frame and the help line below it (the dialog is pulled back into
// a smaller terminal by DialogBox, so its own offset is not needed).
void DrawHelpLine(const CBox& box) {
  int needColumns = box.cols;
  int needRows = box.rows + 1;
  if (COLS < needColumns || LINES < needRows) {
    std::string hint = TooSmallHint(needColumns, needRows, COLS, LINES);
    // Over the whole line, so that no piece of the frame stands beside it.
    hint.resize(static_cast<size_t>(std::max(COLS, 0)), ' ');
    PutText(LINES - 1, 0, hint, COLS, A_REVERSE);
  } else {
    PutText(LINES - 1, 0, kHelp, COLS, A_DIM);
  }
}

// Draws the dialog and places the terminal's cursor (shown in a field only).
void Draw(CWindow* dialog) {
  erase();
  const CWindowState* d = dialog->State();
  CBox box = DialogBox(d);
  DrawFrame(box, d->text);
  CWindow* focus = Focus();
  CCursor cursor;
  for (CWindow* child : d->children) DrawChild(box, child, child == focus, &cursor);
  DrawHelpLine(box);
  bool inField = cursor.row >= 0 && focus != nullptr && focus->State()->kind == WindowKind::kField;
  curs_set(inField ? 1 : 0);
  if (cursor.row >= 0) move(cursor.row, std::min(cursor.col, COLS - 1));
  refresh();
}

// The keys that stand for a dialog key: curses' key codes, and the control
// characters of a raw terminal.
struct CKeyRow {
  bool code;  // a curses key code (KEY_CODE_YES), not a character
  wint_t ch;
  DialogKey key;
};

const CKeyRow kKeyRows[] = {
    {true, KEY_BTAB, DialogKey::kBackTab},
    {true, KEY_UP, DialogKey::kUp},
    {true, KEY_DOWN, DialogKey::kDown},
    {true, KEY_LEFT, DialogKey::kLeft},
    {true, KEY_RIGHT, DialogKey::kRight},
    {true, KEY_HOME, DialogKey::kHome},
    {true, KEY_END, DialogKey::kEnd},
    {true, KEY_BACKSPACE, DialogKey::kBackspace},
    {true, KEY_DC, DialogKey::kDelete},
    {true, KEY_ENTER, DialogKey::kEnter},
    {false, '\t', DialogKey::kTab},
    {false, '\r', DialogKey::kEnter},
    {false, '\n', DialogKey::kEnter},
    // Ctrl-C leaves like Esc: the terminal is raw, so it arrives as a key.
    {false, kEscape, DialogKey::kEscape},
    {false, kCtrlC, DialogKey::kEscape},
    {false, kDel, DialogKey::kBackspace},
    {false, kBackspaceCtrlH, DialogKey::kBackspace},
    {false, kCtrlU, DialogKey::kClear},
    {false, kCtrlA, DialogKey::kHome},
    {false, kCtrlE, DialogKey::kEnd},
};

// A character typed: printable ASCII as it is, others in the texts'
// charset; one the texts cannot hold beeps.
void TypeCharacter(CWindow* dialog, wint_t ch) {
  char byte = 0;
  if (ch >= 0x20 && ch <= 0x7E) {
    TypeText(dialog, std::string(1, static_cast<char>(ch)));
  } else if (ch >= 0x80 && g_charset != nullptr &&
             g_charset->Stored(static_cast<wchar_t>(ch), &byte)) {
    TypeText(dialog, std::string(1, byte));
  } else {
    beep();
  }
}

// One key from the terminal, handed to the dialog.
void HandleInput(CWindow* dialog, int kind, wint_t ch) {
  const bool code = kind == KEY_CODE_YES;
  for (const CKeyRow& row : kKeyRows) {
    if (row.code == code && row.ch == ch) {
      PressKey(dialog, row.key);
      return;
    }
  }
  // Other key codes, KEY_RESIZE among them, do nothing: the dialog is drawn
  // afresh after each key anyway.
  if (!code) TypeCharacter(dialog, ch);
}

}  // namespace

bool DialogUsable(std::string* why) {
  std::string scratch;
  if (why == nullptr) why = &scratch;
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    *why =
        "no terminal: the dialog needs stdin and stdout on a terminal (run it in a terminal, "
        "not from a pipe, a file or a service)";
    return false;
  }
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == 0) {
    *why = "TERM is not set: set it to the terminal's type, e.g. TERM=xterm-256color";
    return false;
  }
  int status = 0;
  if (setupterm(term, STDOUT_FILENO, &status) != OK) {
    *why = std::string("the terminal type TERM=") + term +
           " is unknown here (no terminfo entry): set TERM to the terminal's type";
    return false;
  }
  const char* cup = tigetstr("cup");
  bool addressable = cup != nullptr && cup != reinterpret_cast<const char*>(-1);
  del_curterm(cur_term);
  if (!addressable) {
    *why = std::string("the terminal type TERM=") + term +
           " cannot place the cursor, so it cannot show the dialog";
    return false;
  }
  return true;
}

namespace windows {

bool RunDrawnDialog(CWindow* dialog, std::string* error) {
  // Wide-character curses follows the locale's character set (UTF-8 frame
  // lines in a UTF-8 terminal).
  std::setlocale(LC_CTYPE, "");
  const CTextCharset charset;
  g_charset = &charset;
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (screen == nullptr) {
    g_charset = nullptr;
    *error = "cannot set up the terminal for the dialog";
    return false;
  }
  set_term(screen);
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  set_escdelay(kEscapeDelayMs);
  bool ok = true;
  int interrupted = 0;
  while (dialog->State()->visible) {
    Draw(dialog);
    wint_t ch = 0;
    errno = 0;
    int kind = wget_wch(stdscr, &ch);
    if (kind == ERR) {
      // A signal cut the wait short: the terminal is still there. A run of
      // them without a key in between is no terminal either.
      if (errno == EINTR && ++interrupted < kMaxInterruptions) continue;
      // No more input (the terminal went away): leave instead of spinning.
      *error = "the terminal's input ended while the dialog was shown";
      ok = false;
      break;
    }
    interrupted = 0;
    HandleInput(dialog, kind, ch);
  }
  endwin();
  delscreen(screen);
  g_charset = nullptr;
  return ok;
}

}  // namespace windows
}  // namespace zodivev
