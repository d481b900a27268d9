"""A frame that adds columns through `withColumn`, returning a new frame."""


class ColumnFrame:
    def __init__(self, columns):
        self._columns = dict(columns)

    @property
    def columns(self):
        return list(self._columns)

    def __getitem__(self, name):
        return self._columns[name]

    def withColumn(self, name, column):
        cols = dict(self._columns)
        cols[name] = column
        return ColumnFrame(cols)
