module YEW
end
