// The window classes drawn with ncurses. (Filled in by the dialog work.)
