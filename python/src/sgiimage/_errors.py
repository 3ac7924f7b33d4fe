"""The exception the package raises for a failed operation."""


class SgiError(Exception):
    """An SGI operation failed.

    ``str(error)`` says what failed and why, in one line. ``status`` is the
    library's status code (an ``sgi_status``), ``status_text`` its words,
    ``module_result`` the SGI module's own result code when the module
    reported the failure (else 0), and ``system_error`` the ``errno`` of a
    failed open, create or rename (else 0).
    """

    def __init__(self, message: str, status: int, status_text: str,
                 module_result: int = 0, system_error: int = 0) -> None:
        super().__init__(message)
        self.status = status
        self.status_text = status_text
        self.module_result = module_result
        self.system_error = system_error
