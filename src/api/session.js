// The family session in local storage.

const TOKEN_KEY = 'pavoli_family_token'

export function getFamilyToken() {
  try {
    return localStorage.getItem(TOKEN_KEY)
  } catch {
    return null
  }
}

export function hasFamilySession() {
  return !!getFamilyToken()
}
