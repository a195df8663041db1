"""The container (``Tabulon``), the registries (``er``) and the operators (``op``)."""
