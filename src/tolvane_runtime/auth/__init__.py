"""Connector auth providers."""
