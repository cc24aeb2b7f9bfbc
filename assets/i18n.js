// text tables
